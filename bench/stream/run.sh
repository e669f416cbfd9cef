#!/usr/bin/env bash
# Runs the picture channel benchmark (bench_stream.mjs) against build/velmora-tandrix (or
# VELMORA_EXECUTABLE), in Debian's Chromium through the browser tests' Playwright (`npm ci --prefix
# tests/browser` first). As root it runs in a network namespace of its own, so port 8000 is its own.
# `--quick` takes fewer samples and skips the minute-long run; `--deep` runs only that (5 Mbit/s, deep buffer);
# `--cpu [ROUNDS] [--hold S]` only the server's CPU with one viewer and with four.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/own-netns.sh"
own_netns "$here/run.sh" "$@"
export VELMORA_EXECUTABLE=${VELMORA_EXECUTABLE:-$here/../../build/velmora-tandrix}
# `--memory [MBPS,...]` measures the server's memory with H.264 pages instead (viewer_memory.mjs).
if [[ ${1:-} == --memory ]]; then shift; exec node "$here/viewer_memory.mjs" "$@"; fi
# `--webkit [--quick]` takes the same links' rows in WebKit instead (webkit_stream.mjs, webkit2gtk-driver).
if [[ ${1:-} == --webkit ]]; then shift; exec node "$here/webkit_stream.mjs" "$@"; fi
# `--trace [SAMPLES] [--view WxH] [--quality Q]`: where a direct viewer's age goes (trace_age.mjs).
if [[ ${1:-} == --trace ]]; then shift; exec node "$here/trace_age.mjs" "$@"; fi
exec node "$here/bench_stream.mjs" "$@"
