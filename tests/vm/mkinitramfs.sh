#!/bin/sh
# mkinitramfs.sh OUT KROOT: the test machine's initramfs: busybox-static, the
# modules for virtio-pci, 9p, overlay, uinput and evdev, and ./init.
# KROOT is the root of an installed (/) or unpacked linux-image package.
set -eu
OUT=$1; KROOT=$2; HERE=$(cd "$(dirname "$0")" && pwd)
KVER=$(ls "$KROOT/lib/modules" | sort -V | tail -1)
[ -e "$KROOT/lib/modules/$KVER/modules.dep" ] || depmod -b "$KROOT" "$KVER"
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
mkdir -p "$T/bin" "$T/mods" "$T/proc" "$T/sys" "$T/dev"
cp /bin/busybox "$T/bin/"
for a in sh mount mkdir insmod cat cut chroot dd printf echo sync poweroff stty; do ln -s busybox "$T/bin/$a"; done
for m in virtio_pci 9pnet_virtio 9p overlay uinput evdev; do
  modprobe -d "$KROOT" -S "$KVER" --show-depends "$m" | awk '$1=="insmod"{print $2}'
done | awk '!seen[$0]++' | while read -r f; do cp "$f" "$T/mods/"; basename "$f"; done > "$T/modules.list"
install -m 755 "$HERE/init" "$T/init"
(cd "$T" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$OUT.tmp.$$"
mv "$OUT.tmp.$$" "$OUT"
