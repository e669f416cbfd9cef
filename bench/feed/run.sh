#!/usr/bin/env bash
# Builds the server and the video feed benchmark in build-bench/ and runs it
# (as root: it needs a network namespace of its own). Extra arguments go to
# bench_feed (see bench_feed --help).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
"$repo/scripts/install-deps.sh" --bench
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
# Three jobs at most: the machine is usually shared.
cmake --build "$build" -j"${JOBS:-3}" --target bench_feed velmora-tandrix >/dev/null
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
exec "${SUDO[@]}" "$build/bench/feed/bench_feed" "$@"
