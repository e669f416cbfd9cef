#!/usr/bin/env bash
# Builds everything with sanitizers into a build folder of its own and runs
# the unit, control and e2e tiers under them (the launcher's own tests apart).
#
#   scripts/sanitize.sh [address|thread] [ctest arguments...]
#
#   address  AddressSanitizer with UndefinedBehaviorSanitizer, in build-asan/ (the default)
#   thread   ThreadSanitizer, in build-tsan/
#
# JOBS sets the build and test parallelism (default: every CPU); SANITIZE_BUILD_DIR
# the folder; TARGETS, when set, builds only those targets (tests of targets
# left unbuilt do not run); OPTIMIZE the compiler's optimisation and debug
# flags (default "-O2 -g"; "-O1 -g1" still names the line of every frame of a
# report); BUILD_ONLY, when set, stops after the build. A finding ends its
# process with an error, so its test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
[[ $# -gt 0 ]] && shift
case $kind in
  address) sanitizers="address;undefined"; dir=${SANITIZE_BUILD_DIR:-build-asan} ;;
  thread) sanitizers="thread"; dir=${SANITIZE_BUILD_DIR:-build-tsan} ;;
  *) echo "usage: $0 [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${OPTIMIZE:--O2 -g} -DNDEBUG" \
  -DVT_BUILD_TESTS=ON -DVT_BUILD_BENCH=OFF "-DVT_SANITIZE=$sanitizers" "${launcher[@]}"
targets=()
skip=()
if [[ -n ${TARGETS:-} ]]; then
  read -ra names <<<"$TARGETS"
  targets=(--target "${names[@]}")
  # Tests of unbuilt targets are listed without labels.
  skip=(-E '^ctest\.EveryTestHasATier$')
fi
cmake --build "$dir" -j"$jobs" "${targets[@]}"
[[ -n ${BUILD_ONLY:-} ]] && exit 0

suppressions=$PWD/tests/sanitizers
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A small quarantine of freed memory: the default 256 MiB reads as growth to
# the tests that bound the server's memory, and recent frees are still caught.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=8
export LSAN_OPTIONS=suppressions=$suppressions/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:print_suppressions=0
cd "$dir"
exec ctest --output-on-failure -j"$jobs" --timeout 600 -L 'unit|control|e2e' -LE launcher "${skip[@]}" "$@"
