#!/usr/bin/env bash
# The Debian package as a user gets it. Builds the package, makes a fresh
# Debian 12 root from the archive this machine's apt uses, installs the .deb
# there with apt (so that its dependencies come from the archive alone), runs
# the installed programs on an X server of that root, then purges the package
# and looks for anything of it left behind (root-in-root.sh does the part in
# the root).
#
#   tests/package/run.sh WORK_DIR
#
# With VT_PREBUILT naming a build tree of this source configured for /usr, the
# package holds the program as built and tested there instead of building it
# once more (CI); the package's files, dependencies, maintainer scripts and
# lintian's checks are the same.
#
# Exit status 77 means skipped; the reason is on standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=${1:?usage: run.sh WORK_DIR}

skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root: mmdebstrap in root mode, chroot and network namespaces"
for tool in mmdebstrap dpkg-buildpackage unshare python3 ip; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

# The Debian 12 archives among this machine's apt sources, as apt itself read
# them (its lists say which are Debian's).
mapfile -t archives < <(apt-cache policy | awk '
  /^ *[0-9]+ [a-z]+:\/\// { uri = $2; split($3, part, "/"); suite = part[1]; next }
  /^ +release / { if (uri != "" && $0 ~ /o=Debian,/ && $0 ~ /n=bookworm/) print uri, suite; uri = "" }' | sort -u)
[[ ${#archives[@]} -gt 0 ]] || skip "this machine's apt sources name no Debian 12 archive (or apt-get update never ran)"

if [[ -n ${VT_PREBUILT:-} ]] &&
    ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$VT_PREBUILT/CMakeCache.txt" 2>/dev/null; then
  echo "FAIL: VT_PREBUILT=$VT_PREBUILT is no build tree configured with CMAKE_INSTALL_PREFIX=/usr" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"
for archive in "${archives[@]}"; do
  read -r uri suite <<<"$archive"
  if ! timeout 30 /usr/lib/apt/apt-helper -o Acquire::http::Timeout=10 -o Acquire::Retries=0 \
      download-file "$uri/dists/$suite/InRelease" "$work/InRelease" >/dev/null 2>&1; then
    skip "the Debian archive $uri ($suite) cannot be reached"
  fi
  echo "deb $uri $suite main" >>"$work/sources.list"
done
rm -f "$work/InRelease"

cleanup() {
  status=$?
  set +e
  if [[ -n ${build_pid:-} ]]; then kill "$build_pid" 2>/dev/null; fi
  # Whatever mmdebstrap left mounted goes first; the root's files stay on
  # this file system, so nothing beyond it is removed in any case.
  findmnt -rn -o TARGET | grep -F "$work/root/" | sort -r | xargs -r -d '\n' umount -l || true
  rm -rf --one-file-system "$work/root"
  exit "$status"
}
trap cleanup EXIT

# The build runs while mmdebstrap downloads; the root's hook waits for it.
# What is tested here is the packaging (files, dependencies, maintainer
# scripts), which neither optimisation nor debug data change: without them the
# build takes about half the time. PACKAGE_BUILD_OPTIONS="nocheck" and
# PACKAGE_CXXFLAGS_APPEND="" test the package as scripts/package.sh makes it.
build_options="parallel=$(nproc) ${PACKAGE_BUILD_OPTIONS-nocheck noopt noddebs}"
build_cxxflags=${PACKAGE_CXXFLAGS_APPEND--g0}
(
  start=$SECONDS
  status=0
  DEB_BUILD_OPTIONS=$build_options DEB_CXXFLAGS_APPEND=$build_cxxflags \
    "$source_dir/scripts/package.sh" "$work/deb" >"$work/build.log" 2>&1 || status=$?
  from=${VT_PREBUILT:+ from the program built in $VT_PREBUILT}
  echo "package built$from with DEB_BUILD_OPTIONS=\"$build_options\" DEB_CXXFLAGS_APPEND=\"$build_cxxflags\" in $((SECONDS - start)) s (status $status)" >>"$work/build.log"
  echo "$status" >"$work/build.status"
) &
build_pid=$!

start=$SECONDS
# xvfb and x11-utils serve the checks only; they are in the root before the
# package so that what apt installs with the package is its own dependencies.
mmdebstrap --variant=apt --include=xvfb,x11-utils \
  --customize-hook="\"$here/in-root.sh\" \"\$1\" \"$work\"" \
  bookworm "$work/root" "$work/sources.list"
build_pid=
echo "package test: $((SECONDS - start)) s in all"
tail -n 1 "$work/build.log"
