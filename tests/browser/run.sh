#!/usr/bin/env bash
# Runs the browser tests: the web page in Debian's Chromium, driven by
# Playwright, against the real server on a private Xvfb. Needs
# `npm ci --prefix tests/browser` first. VELMORA_EXECUTABLE names the
# executable (default: build/velmora-tandrix).
# As root the whole run happens in a network namespace of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/own-netns.sh"
own_netns "$here/run.sh" "$@"

export VELMORA_EXECUTABLE=${VELMORA_EXECUTABLE:-$here/../../build/velmora-tandrix}
cd "$here"
# Bounded as a whole; each file (node's test timeout bounds a file's run as well as each test in it) and
# each wait inside has its own, shorter limit.
# The files share port 8000, so they run one after the other; every *.test.mjs here is a browser test
# (VT_BROWSER_TESTS names some of them instead).
exec timeout -k 5 900 node --test --test-concurrency=1 --test-timeout=180000 --test-reporter=tap "$@" \
  ${VT_BROWSER_TESTS:-./*.test.mjs}
