#!/usr/bin/env bash
# Builds the Debian package: installs what debian/control asks for the build,
# builds a copy of the source tree with dpkg-buildpackage, checks the result
# with lintian (an error fails), and leaves the .deb files in OUT_DIR.
#
#   scripts/package.sh [OUT_DIR]      (default build-deb/)
#
# DEB_BUILD_OPTIONS works as for any Debian package (default parallel=<cores>);
# with nocheck the unit tests are neither built nor run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
profiles=()
if [[ " $DEB_BUILD_OPTIONS " == *" nocheck "* ]]; then profiles=(-Pnocheck); fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
tools=()
for p in dpkg-dev debhelper lintian desktop-file-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || tools+=("$p")
done
if [[ ${#tools[@]} -gt 0 ]]; then
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${tools[@]}"
fi
if ! dpkg-checkbuilddeps "${profiles[@]}" debian/control 2>/dev/null; then
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get build-dep -y -q --no-install-recommends "${profiles[@]}" ./
fi

# dpkg-buildpackage writes next to the tree it builds, so it builds a copy of
# the files git knows (tracked, or new and not ignored) in the output folder.
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
stage="$out/source"
rm -rf "$stage"
mkdir -p "$stage/velmora-tandrix-$upstream"
exclude=()
case "$out/" in "$PWD"/*) exclude=(":(exclude)${out#"$PWD"/}") ;; esac
git ls-files -z --cached --others --exclude-standard -- . "${exclude[@]}" |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$stage/velmora-tandrix-$upstream"
(cd "$stage/velmora-tandrix-$upstream" && dpkg-buildpackage -b -us -uc "${profiles[@]}")

changes="velmora-tandrix_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes"
# Only the files named in the .changes: the build also leaves its tree behind.
files=("$changes" $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$stage/$changes"))
for f in "${files[@]}"; do mv -f "$stage/$f" "$out/"; done
rm -rf "$stage"

lintian --fail-on error --display-info "$out/$changes"
# The menu entry as packaged.
deb="$out/velmora-tandrix_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/applications/velmora-tandrix.desktop >"$stage.desktop"
desktop-file-validate "$stage.desktop"
rm -f "$stage.desktop"
echo "Packages in $out:"
for f in "${files[@]}"; do if [[ $f == *.deb ]]; then echo "  $out/$f"; fi; done
