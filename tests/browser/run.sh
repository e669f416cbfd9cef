#!/usr/bin/env bash
# Runs the browser tests: the web page in Debian's Chromium, driven by
# Playwright, against the real server on a private Xvfb. Needs
# `npm ci --prefix tests/browser` first. VELMORA_EXECUTABLE names the
# executable (default: build/velmora-tandrix).
#
# The server's port 8000 is fixed. As root the whole run happens in a network
# namespace of its own, so it can run beside the other end-to-end tests. As
# another user it runs in the shared network and must not run while another
# end-to-end test holds port 8000.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ $(id -u) -eq 0 && -z "${VT_BROWSER_NETNS:-}" ]]; then
  exec env VT_BROWSER_NETNS=1 unshare -n -- "$here/run.sh" "$@"
fi
if [[ -n "${VT_BROWSER_NETNS:-}" ]]; then
  ip link set lo up
fi

export VELMORA_EXECUTABLE=${VELMORA_EXECUTABLE:-$here/../../build/velmora-tandrix}
cd "$here"
# Bounded as a whole; each file (node's test timeout bounds a file's run as well as each test in it) and
# each wait inside has its own, shorter limit.
# The files share port 8000, so they run one after the other; every *.test.mjs here is a browser test
# (VT_BROWSER_TESTS names some of them instead).
exec timeout -k 5 900 node --test --test-concurrency=1 --test-timeout=180000 --test-reporter=tap "$@" \
  ${VT_BROWSER_TESTS:-./*.test.mjs}
