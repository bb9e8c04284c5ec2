#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$ROOT/scripts/deps.sh" client
configure_and_build "$ROOT/client" "$BUILD/client" "${CLIENT_COMPILERS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_BUILD_TESTS=OFF

say() { echo "run.sh: $*" >&2; }

# Chromium, which draws the embedded pages, refuses to start its sandbox for
# root and would end the client at the first page.
if [[ $(id -u) -eq 0 && -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
  say "running as root: the embedded web pages run without the browser's sandbox."
  say "  (run as a normal user to keep it)"
fi

xvfb_pid=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  "$ROOT/scripts/deps.sh" virtual-screen
  # The first free display number from 99 up.
  n=99
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  if [[ ! -e /tmp/.X11-unix/X$n ]]; then
    say "no display here, and the virtual screen (Xvfb :$n) did not start; run this in a desktop session."
    exit 1
  fi
  export DISPLAY=":$n"
  say "no display here (DISPLAY and WAYLAND_DISPLAY are empty): no window can appear on your screen."
  say "the client now runs on a virtual screen, Xvfb $DISPLAY (1600x1000), that nobody can see."
  say "  to look at it:  DISPLAY=$DISPLAY import -window root velmira.png   (a screenshot)"
  say "  to stop it:     Ctrl+C"
  say "  to use it:      run scripts/run.sh in a desktop session (or over ssh -X)."
fi

if [[ -z "$xvfb_pid" ]]; then
  exec "$BUILD/client/velmira" "$@"
fi
# The virtual screen goes with the client.
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
status=0
"$BUILD/client/velmira" "$@" || status=$?
exit "$status"
