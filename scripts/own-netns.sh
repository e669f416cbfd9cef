# Sourced by scripts that start the server, whose port 8000 is fixed. As root the
# calling script is run again in a network namespace of its own (with only
# loopback, brought up), so it can run beside the other end-to-end tests. As
# another user it stays in the shared network and must not run while another
# end-to-end test holds port 8000.
#   source scripts/own-netns.sh; own_netns "$0" "$@"
own_netns() {
  local script=$1
  shift
  if [[ $(id -u) -eq 0 && -z "${VT_OWN_NETNS:-}" ]]; then
    exec env VT_OWN_NETNS=1 unshare -n -- "$script" "$@"
  fi
  if [[ -n "${VT_OWN_NETNS:-}" ]]; then
    ip link set lo up
  fi
}
