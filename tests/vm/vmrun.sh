#!/bin/bash
# vmrun.sh CMD...: runs the shell command CMD as root, in $PWD, inside a
# throwaway machine that boots Debian's kernel with this machine's / as its
# root (read-only 9p under a tmpfs overlay: what the guest writes is lost).
# The guest's console goes to standard output.
#   KROOT      root of the unpacked linux-image package (or / when installed)
#   VM_CACHE   writable folder for the uncompressed kernel and the initramfs
#   VM_CPUS, VM_MEM, VM_TIMEOUT (s), VM_ACCEL (kvm or tcg; default: probed)
# Exit status: CMD's; 124 on time-out; 125 when the machine could not start.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
KROOT=${KROOT:-/}
CACHE=${VM_CACHE:?VM_CACHE must name a writable folder}
KVER=$(ls "$KROOT/lib/modules" 2>/dev/null | sort -V | tail -1)
[ -n "$KVER" ] && [ -e "$KROOT/boot/vmlinuz-$KVER" ] || { echo "vmrun: no kernel under $KROOT" >&2; exit 125; }
mkdir -p "$CACHE" || exit 125
# The ELF inside the bzImage boots through PVH, which skips decompressing
# the kernel in the guest: under software emulation that saves seconds.
if [ ! -s "$CACHE/vmlinux-$KVER" ]; then
  off=$(grep -abo $'\xfd7zXZ\x00' "$KROOT/boot/vmlinuz-$KVER" | head -1 | cut -d: -f1)
  [ -n "$off" ] || { echo "vmrun: no xz payload in vmlinuz-$KVER" >&2; exit 125; }
  tail -c +$((off + 1)) "$KROOT/boot/vmlinuz-$KVER" | xz -dc > "$CACHE/vmlinux-$KVER.tmp.$$" 2>/dev/null
  mv "$CACHE/vmlinux-$KVER.tmp.$$" "$CACHE/vmlinux-$KVER"
fi
if [ ! -s "$CACHE/initramfs-$KVER.gz" ] || [ "$HERE/init" -nt "$CACHE/initramfs-$KVER.gz" ] ||
   [ "$HERE/mkinitramfs.sh" -nt "$CACHE/initramfs-$KVER.gz" ]; then
  "$HERE/mkinitramfs.sh" "$CACHE/initramfs-$KVER.gz" "$KROOT" >/dev/null || exit 125
fi
# Hardware KVM only: a /dev/kvm served by a paravirtual nested hypervisor
# runs a stock kernel far slower than software emulation does.
if [ -z "${VM_ACCEL:-}" ]; then
  if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then VM_ACCEL=kvm; else VM_ACCEL=tcg; fi
fi
if [ "$VM_ACCEL" = kvm ]; then ACCEL=(-accel kvm -cpu host); else ACCEL=(-accel tcg,thread=multi -cpu max,la57=off); fi
MODS=; [ "$KROOT" != / ] && MODS=" vmtest.mods=$(realpath "$KROOT/lib/modules")"
JOB=$(mktemp -d /tmp/vmjob.XXXXXX); trap 'rm -rf "$JOB"' EXIT
printf '%s\n' "$PWD" > "$JOB/cwd"; printf '%s\n' "$*" > "$JOB/cmd"
timeout -k 5 "${VM_TIMEOUT:-120}" qemu-system-x86_64 "${ACCEL[@]}" -smp "${VM_CPUS:-1}" -m "${VM_MEM:-1024}" \
  -machine pc -nodefaults -no-user-config -display none -no-reboot \
  -chardev stdio,id=con,signal=off -serial chardev:con \
  -kernel "$CACHE/vmlinux-$KVER" -initrd "$CACHE/initramfs-$KVER.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 vmtest.job=$JOB$MODS" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=job,path="$JOB",security_model=none -device virtio-9p-pci,fsdev=job,mount_tag=job \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null
qrc=$?
[ -s "$JOB/rc" ] && exit "$(cat "$JOB/rc")"
[ $qrc = 124 ] && { echo "vmrun: timed out after ${VM_TIMEOUT:-120} s" >&2; exit 124; }
echo "vmrun: no exit code from the guest (qemu status $qrc)" >&2; exit 125
