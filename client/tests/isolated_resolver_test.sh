#!/bin/bash
# Runs a test program with a resolver configuration of its own that names one
# loopback name server, the test's listener (its address is handed over in
# VELMIRA_TEST_DNS_ADDRESS): every host name the process looks up, through
# the C library or a resolver of its own, reaches the listener and none leaves
# the machine. The configuration is mounted over /etc/resolv.conf in a mount
# namespace of the test's own; nothing outside it changes.
set -euo pipefail
address="127.53.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
conf=$(mktemp)
printf 'nameserver %s\noptions attempts:1 timeout:1\n' "$address" > "$conf"
export VELMIRA_TEST_DNS_ADDRESS="$address"
exec unshare --mount --propagation private -- \
  bash -c 'mount --bind "$0" /etc/resolv.conf && rm -f "$0" && exec "$@"' "$conf" "$@"
