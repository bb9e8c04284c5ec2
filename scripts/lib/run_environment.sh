# shellcheck shell=bash
# What scripts/run.sh sets up around the client before it starts it; sourced.
# Messages go to standard error, each prefixed with "run.sh:".

run_say() { echo "run.sh: $*" >&2; }

# Chromium, which draws the embedded pages, refuses to start its sandbox for
# root and would end the client at the first page.
prepare_browser_sandbox() {
  if [[ $(id -u) -eq 0 && -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
    run_say "running as root: the embedded web pages run without the browser's sandbox."
    run_say "  (run as a normal user to keep it)"
  fi
}

# Without a display, starts a virtual screen (the first free one from :99),
# exports DISPLAY and sets VIRTUAL_SCREEN_PID; says plainly that nobody can
# see it and how to look at it. Fails when the screen does not start.
start_virtual_screen_if_needed() {
  VIRTUAL_SCREEN_PID=""
  if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" || -n "${QT_QPA_PLATFORM:-}" ]]; then
    return 0
  fi
  local n=99
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  VIRTUAL_SCREEN_PID=$!
  local _
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  if [[ ! -e /tmp/.X11-unix/X$n ]]; then
    kill "$VIRTUAL_SCREEN_PID" 2>/dev/null || true
    VIRTUAL_SCREEN_PID=""
    run_say "no display here, and the virtual screen (Xvfb :$n) did not start; run this in a desktop session."
    return 1
  fi
  export DISPLAY=":$n"
  run_say "no display here (DISPLAY and WAYLAND_DISPLAY are empty): no window can appear on your screen."
  run_say "the client now runs on a virtual screen, Xvfb $DISPLAY (1600x1000), that nobody can see."
  run_say "  to look at it:  DISPLAY=$DISPLAY import -window root velmira.png   (a screenshot)"
  run_say "  to stop it:     Ctrl+C"
  run_say "  to use it:      run scripts/run.sh in a desktop session (or over ssh -X)."
}

# Runs the client (the command given) until it ends and returns its status,
# 130 after Ctrl+C. It runs as a job of its own that is waited for: bash
# reports a foreground command ended by a signal ("Terminated") on the
# terminal, which says nothing useful here. Such a job does not hear Ctrl+C
# itself, so the interrupt is handed to it as a request to end.
run_client() {
  "$@" &
  local client=$! status=0 interrupted=0
  trap 'interrupted=1; kill -TERM "$client" 2>/dev/null || true' INT TERM
  while kill -0 "$client" 2>/dev/null; do
    wait "$client" && status=0 || status=$?
  done
  trap - INT TERM
  if [[ $interrupted -eq 1 ]]; then
    return 130
  fi
  return "$status"
}
