#!/bin/bash
# run-tier.sh VM_HOME CMD...: runs CMD inside the test machine (see
# vmrun.sh) with the kernel that setup.sh unpacked under VM_HOME. Where this
# machine cannot start one, says why and exits 77, which CTest counts as a
# skipped test.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
VM_HOME=${1:?usage: run-tier.sh VM_HOME CMD...}; shift
skip() { echo "SKIPPED: $*"; exit 77; }
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing (scripts/install-deps.sh installs qemu-system-x86)"
[ -x /bin/busybox ] && /bin/busybox --list 2>/dev/null | grep -qx cpio ||
  skip "/bin/busybox with cpio is missing (scripts/install-deps.sh installs busybox-static)"
command -v modprobe >/dev/null && command -v depmod >/dev/null || skip "kmod is missing (scripts/install-deps.sh)"
command -v xz >/dev/null || skip "xz is missing (scripts/install-deps.sh installs xz-utils)"
KROOT=$VM_HOME/kernel/current
[ -d "$KROOT/lib/modules" ] && ls "$KROOT"/boot/vmlinuz-* >/dev/null 2>&1 ||
  skip "no kernel package unpacked under $VM_HOME/kernel (as root: tests/vm/setup.sh $VM_HOME)"
export KROOT VM_CACHE=$VM_HOME/cache
exec "$HERE/vmrun.sh" "$@"
