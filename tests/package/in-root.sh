#!/usr/bin/env bash
# mmdebstrap's customize hook of run.sh: in the fresh root ROOT, installs the
# package that run.sh builds into WORK/deb, checks the installed programs,
# purges the package and fails on anything of it that stays.
#
#   in-root.sh ROOT WORK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$1
work=$2
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

echo "waiting for the package build"
for ((waited = 0; waited < 1800; ++waited)); do
  [[ -e "$work/build.status" ]] && break
  sleep 1
done
if [[ "$(cat "$work/build.status" 2>/dev/null)" != 0 ]]; then
  tail -n 60 "$work/build.log" >&2
  echo "FAIL: the package did not build (log: $work/build.log)" >&2
  exit 1
fi
grep -E '^[EWI]: |^N: [0-9]+ tags? overridden' "$work/build.log" || echo "lintian: no tags"

deb=$(cd "$work/deb" && ls velmora-tandrix_*_*.deb)
cp "$work/deb/$deb" "$root/tmp/"
in_root apt-get install -y -q --no-install-recommends "/tmp/$deb"
in_root dpkg -L velmora-tandrix >"$work/files.list"
echo "installed $(grep -c . "$work/files.list") paths of the package"

# The programs run in a network namespace of their own (the server's port is
# fixed) and a PID namespace, which takes every process started there down
# with it.
unshare --net --pid --fork --kill-child "$here/run-programs.sh" "$root" "$work"

in_root apt-get purge -y -q velmora-tandrix
left=()
while IFS= read -r path; do
  [[ $path == /. ]] && continue
  [[ -e "$root$path" || -L "$root$path" ]] || continue
  # A folder that other packages also ship stays.
  if [[ -d "$root$path" && ! -L "$root$path" ]] && in_root dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done <"$work/files.list"
while IFS= read -r path; do left+=("${path#"$root"}"); done < <(find "$root/usr" "$root/etc" "$root/var/lib/dpkg/info" -name '*velmora*')
if [[ ${#left[@]} -gt 0 ]]; then
  printf 'FAIL: left behind after purge: %s\n' "${left[@]}" >&2
  exit 1
fi
echo "purge left nothing of the package"
