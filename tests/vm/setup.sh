#!/bin/bash
# setup.sh VM_HOME: unpacks Debian's kernel package (linux-image-amd64's
# current dependency) under VM_HOME/kernel/ for the test machine, and points
# VM_HOME/kernel/current at it. Root only (apt). The package is unpacked,
# not installed: installing it would build an initramfs for this machine
# (about a minute and a half) and pull in udev. Safe to run again.
set -euo pipefail
VM_HOME=${1:?usage: setup.sh VM_HOME}
mkdir -p "$VM_HOME/kernel"
VM_HOME=$(cd "$VM_HOME" && pwd)
pkg_name() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'; }
PKG=$(pkg_name)
if [[ -z "$PKG" ]]; then apt-get update -q >/dev/null; PKG=$(pkg_name); fi
[[ -n "$PKG" ]] || { echo "setup.sh: the package lists name no linux-image-amd64" >&2; exit 1; }
DEST=$VM_HOME/kernel/$PKG
if [[ ! -d "$DEST/lib/modules" ]]; then
  T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
  chmod 755 "$T"   # apt's download sandbox user must be able to write here
  (cd "$T" && { apt-get download -q "$PKG" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get download -q "$PKG"; }; })
  rm -rf "$DEST.tmp" && dpkg-deb -x "$T/$PKG"_*.deb "$DEST.tmp"
  depmod -b "$DEST.tmp" "${PKG#linux-image-}"
  mv "$DEST.tmp" "$DEST"
fi
ln -sfn "$PKG" "$VM_HOME/kernel/current"
echo "test machine kernel: $DEST"
