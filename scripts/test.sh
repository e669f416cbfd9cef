#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: unit
# tests, then the end-to-end tests, which start their own Xvfb, server
# processes and stand-ins (each in a network namespace of its own when root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Explicit, because a build by scripts/run.sh leaves the tests switched off in the cache.
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh -DVT_BUILD_TESTS=ON -DVT_BUILD_BENCH=ON
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
