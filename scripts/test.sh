#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: unit
# tests, then the end-to-end tests, which start their own Xvfb, server
# processes and stand-ins (each in a network namespace of its own when root),
# then the browser tests (the page in Chromium against the real server),
# after a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step's time on standard error, for keeping CI within its budget.
phase_start=$SECONDS
phase() { echo "== test.sh: $1 took $((SECONDS - phase_start)) s" >&2; phase_start=$SECONDS; }
scripts/install-deps.sh
phase "installing packages"
# Explicit, because a build by scripts/run.sh leaves the tests switched off in the cache.
# Without debug data, and the tests' own code at -O1: the program is built as
# it runs, and the build takes about half the time (on two cores, most of CI).
# For /usr and with the Debian package's hardening, so that the package test
# packages this very program rather than building it again (scripts/package.sh
# builds the package from source).
hardening() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | tr ' ' '\n' |
    grep -vxE -e '-g|-O[0-9s]?|-ffile-prefix-map=.*' | tr '\n' ' '
}
linker=$(hardening LDFLAGS)
BUILD_DIR=${BUILD_DIR:-build} BUILD_TYPE=Release scripts/build.sh -DVT_BUILD_TESTS=ON -DVT_BUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS=$(hardening CPPFLAGS) $(hardening CXXFLAGS)" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$linker" "-DCMAKE_SHARED_LINKER_FLAGS=$linker" "-DCMAKE_MODULE_LINKER_FLAGS=$linker" \
  "-DVT_TEST_CXX_FLAGS=-O1 -g0" -DCMAKE_INSTALL_PREFIX=/usr -DVT_PACKAGE_THIS_BUILD=ON -DVT_BENCH_APART=ON
phase "the build"
executable=$(cd "${BUILD_DIR:-build}" && pwd)/velmora-tandrix
# The kernel of the test machine for the tests labelled vm (unpacked once per
# build tree); without it those tests say why they skip.
SUDO=(); [[ $(id -u) -ne 0 ]] && SUDO=(sudo)
"${SUDO[@]}" tests/vm/setup.sh "${BUILD_DIR:-build}/vm" || echo "test machine kernel not set up: the vm tests will skip" >&2
status=0
# The short sanitizer runs below are built while ctest runs: its tests spend
# much of their time waiting on servers, X and timers, and at the lowest
# priority the compilers take only what the tests leave idle.
tsan_build=(env OPTIMIZE="-O1 -g1" TARGETS="vt_control_channel_tests vt_x11_display_tests")
tsan_tests=(-R '^(control[.]channel|control[.]x11)[.]')
mkdir -p "${BUILD_DIR:-build}"
sanitizer_log=${BUILD_DIR:-build}/sanitizer-builds.log
(BUILD_ONLY=1 nice -n 19 scripts/fuzz.sh && BUILD_ONLY=1 nice -n 19 "${tsan_build[@]}" scripts/sanitize.sh thread) \
  >"$sanitizer_log" 2>&1 &
sanitizer_builds=$!
# The benchmarks, which no test runs, the same way after them (one build at a
# time, for the memory of a small machine); waited for before the browser
# tests, which measure the age of pictures and want the machine to themselves.
bench_log=${BUILD_DIR:-build}/benchmarks-build.log
(while kill -0 "$sanitizer_builds" 2>/dev/null; do sleep 2; done
 nice -n 19 cmake --build "${BUILD_DIR:-build}" -j"$(nproc)" --target benchmarks) >"$bench_log" 2>&1 &
bench_build=$!
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@") || status=$?
phase "ctest"
if ! wait "$sanitizer_builds"; then
  cat "$sanitizer_log" >&2
  echo "the sanitizer builds failed (above); their runs below will say where" >&2
fi
phase "the rest of the sanitizer builds"
# A short fuzz run of the control-message dispatcher and the request guard
# (a minute; built during ctest); scripts/fuzz.sh alone runs long.
scripts/fuzz.sh --seconds 30 || status=$?
phase "the fuzz run"
# The page's pure parts (gesture maths, key mapping, languages, heartbeat, part reader) under node alone.
node --test tests/page/ || status=$?
phase "the page's unit tests"
# A short run under the sanitizers, so that a race or a memory error is found
# by the next change (scripts/sanitize.sh alone runs the whole tiers). The fuzz
# run above is the short one under AddressSanitizer with UBSan (its targets are
# built with both). Within its budget on two cores only in-process tests that
# build without the rest of the server run under ThreadSanitizer: the /ws
# endpoint with its OCR loop and the X display's loss and return (built
# during ctest, above).
"${tsan_build[@]}" scripts/sanitize.sh thread "${tsan_tests[@]}" || status=$?
phase "ThreadSanitizer"
if ! wait "$bench_build"; then
  cat "$bench_log" >&2
  echo "the benchmarks did not build (above)" >&2
  status=1
fi
phase "the rest of the benchmarks' build"
npm ci --prefix tests/browser --no-audit --no-fund
VELMORA_EXECUTABLE=$executable tests/browser/run.sh || status=$?
phase "the browser tests"
exit "$status"
