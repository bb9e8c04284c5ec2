#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$ROOT/scripts/deps.sh" client
# The folder and configuration of scripts/test.sh; only the program is built.
configure_and_build_client velmira
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" == "" ]]; then
  echo "No display found: starting the client under Xvfb on :99." >&2
  "$ROOT/scripts/deps.sh" all >/dev/null
  Xvfb :99 -screen 0 1600x1000x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
exec "$BUILD/client/velmira" "$@"
