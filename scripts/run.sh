#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/run_environment.sh"
"$ROOT/scripts/deps.sh" client
# The folder and configuration of scripts/test.sh; only the program is built.
# A new folder treats warnings as warnings, so a newer compiler's warning does
# not stop it; a folder test.sh has built keeps its setting rather than
# compiling everything again.
configure_and_build_client velmira

prepare_browser_sandbox
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  "$ROOT/scripts/deps.sh" virtual-screen
fi
start_virtual_screen_if_needed
if [[ -z "$VIRTUAL_SCREEN_PID" ]]; then
  exec "$BUILD/client/velmira" "$@"
fi
# The virtual screen goes with the client.
trap 'kill "$VIRTUAL_SCREEN_PID" 2>/dev/null || true' EXIT
status=0
run_client "$BUILD/client/velmira" "$@" || status=$?
exit "$status"
