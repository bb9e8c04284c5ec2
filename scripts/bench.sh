#!/usr/bin/env bash
# Builds the client's benchmarks and runs them: every one, or those named
# (scripts/bench.sh bench_mail_list bench_schedule). Each runs as the tests
# do, under an X server inside a D-Bus session with an unlocked keyring, and
# prints its own figures. Not part of scripts/test.sh: the figures depend on
# the machine and on what else it is doing.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$ROOT/scripts/deps.sh" all
# The folder and configuration of scripts/test.sh; only the benchmarks are built.
configure_and_build_client benchmarks

if [[ $# -gt 0 ]]; then
  names=("$@")
else
  mapfile -t names < <(grep -v '^$' "$BUILD/client/benchmarks.txt")
fi

status=0
for name in "${names[@]}"; do
  if ! grep -qx "$name" "$BUILD/client/benchmarks.txt"; then
    echo "no such benchmark: $name" >&2
    status=1
    continue
  fi
  echo "== $name"
  (cd "$BUILD/client" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$ROOT/scripts/lib/keyring-session.sh" "./$name") || status=1
done
exit $status
