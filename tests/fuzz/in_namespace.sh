#!/usr/bin/env bash
# Runs COMMAND in a private network namespace with loopback up and multicast
# routed to it, so that a target's local ports are its own and nothing leaves
# the machine. Fails, and says why, when no namespace can be had.
#   in_namespace.sh COMMAND [ARGUMENTS...]
set -euo pipefail
flag=-rn
[ "$(id -u)" -eq 0 ] && flag=-n
if ! problem=$(unshare "$flag" true 2>&1); then
  echo "in_namespace: cannot make a private network namespace (unshare $flag): $problem" >&2
  exit 1
fi
exec unshare "$flag" bash -c 'ip link set lo up && ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo && exec "$@"' _ "$@"
