#!/usr/bin/env bash
# Builds the libFuzzer targets (the control-message dispatcher, the request
# guard) with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/, from the small libraries they fuzz only, and runs each one.
#
#   scripts/fuzz.sh                 1,000,000 inputs each (RUNS to change)
#   scripts/fuzz.sh --seconds 30    each for 30 seconds (what CI runs)
#   BUILD_ONLY=1 scripts/fuzz.sh    builds them, runs nothing
#
# Each starts from the unit tests' cases and the inputs earlier runs kept in
# build-fuzz/tests/fuzz/corpus/. A finding stops its fuzzer with the input
# written beside the build (crash-*, leak-*, timeout-*) and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=
if [[ "${1:-}" == "--seconds" ]]; then seconds=$2; fi
runs=${RUNS:-1000000}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# A cache made with another compiler would be thrown away with these options.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF -DVT_FUZZ=ON "-DVT_SANITIZE=address;undefined" "${launcher[@]}" >/dev/null
fuzzers=(control_message_fuzzer request_guard_fuzzer)
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target "${fuzzers[@]}"
[[ -n ${BUILD_ONLY:-} ]] && exit 0

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/findings"
for fuzzer in "${fuzzers[@]}"; do
  limit=(-runs="$runs")
  if [[ -n $seconds ]]; then limit=(-max_total_time="$seconds"); fi
  dictionary=()
  if [[ -f tests/fuzz/$fuzzer.dict ]]; then dictionary=(-dict="tests/fuzz/$fuzzer.dict"); fi
  echo "== $fuzzer ${limit[*]}"
  log=$dir/findings/$fuzzer.log
  status=0
  "$dir/tests/fuzz/$fuzzer" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$fuzzer-" "${dictionary[@]}" \
    "$dir/tests/fuzz/corpus/$fuzzer" "$dir/tests/fuzz/seeds/$fuzzer" >"$log" 2>&1 || status=$?
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" || true
  if [[ $status -ne 0 ]]; then
    echo "$fuzzer: a finding (exit $status); the input is in $dir/findings/" >&2
    exit 1
  fi
done
