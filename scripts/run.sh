#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF
exec "${BUILD_DIR:-build}/velmora-tandrix" "$@"
