#!/usr/bin/env bash
# Part of in-root.sh, run in network and PID namespaces of its own: the
# installed programs of ROOT on an Xvfb of that root. The standalone server
# and the launcher's server mode must serve the page and report text
# recognition on; the launcher must show its window.
#
#   run-programs.sh ROOT WORK
set -euo pipefail
root=$1
work=$2
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up

# Xvfb picks its own display number and says which.
in_root Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
for ((i = 0; i < 100; ++i)); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=:$(head -n 1 "$work/display")

# GET http://127.0.0.1:8000$1, retried while nothing listens; prints the status and the body.
fetch() {
  python3 - "$1" <<'PY'
import sys, time, urllib.request, urllib.error
for _ in range(150):
    try:
        with urllib.request.urlopen("http://127.0.0.1:8000" + sys.argv[1], timeout=5) as r:
            print(r.status)
            print(r.read().decode("utf-8", "replace"))
            sys.exit(0)
    except urllib.error.HTTPError as e:
        print(e.code)
        sys.exit(0)
    except OSError:
        time.sleep(0.2)
print("no answer")
PY
}

# Starts a server command line in the root, checks / and /api/health, ends it.
check_server() {
  local name=$1 log=$work/${1// /_}.log
  shift
  in_root DISPLAY="$display" "$@" >"$log" 2>&1 &
  local pid=$!
  local health page
  health=$(fetch /api/health)
  page=$(fetch /)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ $health == 200$'\n'*'"ocr":true'* ]] || fail "$name: /api/health answered: $health; its output: $(cat "$log")"
  [[ $page == 200$'\n'*'<title>Velmora Tandrix</title>'* ]] || fail "$name: / answered: ${page:0:300}; its output: $(cat "$log")"
  echo "$name: / and /api/health answered ($(tr -d '\n' <<<"${health#200}"))"
}
# Screen text comes from a module loaded only with the first recognition, so
# a server that starts well says nothing of it: it must be installed with
# every library it needs.
module=$(in_root sh -c 'ls /usr/lib/*/velmora-tandrix/velmora-tandrix-text.so' 2>/dev/null | head -n 1 || true)
[[ -n $module ]] || fail "the screen text module is not installed"
missing=$(in_root ldd "$module" | grep "not found" || true)
[[ -z $missing ]] || fail "the screen text module $module lacks: $missing"
echo "the screen text module is installed with its libraries: $module"

check_server velmora-tandrix-server velmora-tandrix-server
check_server "velmora-tandrix --run-server" velmora-tandrix --run-server

in_root DISPLAY="$display" velmora-tandrix >"$work/launcher.log" 2>&1 &
launcher=$!
shown=
for ((i = 0; i < 100; ++i)); do
  if in_root DISPLAY="$display" xwininfo -name "Velmora Tandrix" 2>/dev/null | grep -q "Map State: IsViewable"; then
    shown=1
    break
  fi
  sleep 0.2
done
in_root DISPLAY="$display" xwininfo -name "Velmora Tandrix" 2>&1 | grep -E 'Window id|Width|Height|Map State' || true
kill "$launcher" 2>/dev/null || true
[[ -n $shown ]] || fail "the launcher window did not show; its output: $(cat "$work/launcher.log")"
echo "velmora-tandrix: the launcher window is on the screen"
