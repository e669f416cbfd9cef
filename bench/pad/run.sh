#!/bin/bash
# run.sh [BUILD_DIR [COUNT]]: the pad benchmark inside the test machine
# (tests/vm), whose kernel has uinput. Needs the build with VT_BUILD_BENCH
# and the machine's kernel (as root: tests/vm/setup.sh BUILD_DIR/vm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
export VM_TIMEOUT=${VM_TIMEOUT:-600} VM_CPUS=${VM_CPUS:-2}
exec "$here/../../tests/vm/run-tier.sh" "$build/vm" "$build/bench/pad/bench_pad" "${2:-10000}"
