#!/usr/bin/env bash
# What scripts/run.sh tells a newcomer and sets up: a virtual screen without a
# display (said plainly, with the way to look at it), nothing with one, and
# the browser's sandbox switch for root. Argument: scripts/lib/run_environment.sh.
set -uo pipefail
library="$1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# No display: a virtual screen starts and the terminal says what it is.
output=$( (
  unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  # shellcheck source=/dev/null
  source "$library"
  start_virtual_screen_if_needed || exit 3
  trap 'kill "$VIRTUAL_SCREEN_PID" 2>/dev/null' EXIT
  [[ -n "$VIRTUAL_SCREEN_PID" ]] && kill -0 "$VIRTUAL_SCREEN_PID" || exit 4
  [[ -e "/tmp/.X11-unix/X${DISPLAY#:}" ]] || exit 5
  echo "display=$DISPLAY"
) 2>&1)
status=$?
[[ $status -eq 0 ]] || fail "the virtual screen did not start ($status): $output"
grep -q "no display here" <<<"$output" || fail "no word about the missing display: $output"
grep -q "nobody can see" <<<"$output" || fail "no word that the window is invisible: $output"
grep -q "import -window root" <<<"$output" || fail "no way to look at it: $output"
grep -q "display=:" <<<"$output" || fail "DISPLAY not set: $output"

# A display: nothing starts, nothing is said.
output=$( (
  export DISPLAY=:0
  # shellcheck source=/dev/null
  source "$library"
  start_virtual_screen_if_needed
  echo "pid=[$VIRTUAL_SCREEN_PID]"
) 2>&1)
[[ "$output" == "pid=[]" ]] || fail "with a display: $output"

# Root: the sandbox switch is set and said; a caller's own choice stays.
if [[ $(id -u) -eq 0 ]]; then
  output=$( (
    unset QTWEBENGINE_DISABLE_SANDBOX
    # shellcheck source=/dev/null
    source "$library"
    prepare_browser_sandbox
    echo "switch=${QTWEBENGINE_DISABLE_SANDBOX:-}"
  ) 2>&1)
  grep -q "switch=1" <<<"$output" || fail "root without the switch: $output"
  grep -q "without the browser's sandbox" <<<"$output" || fail "root not told: $output"
  output=$( (
    export QTWEBENGINE_DISABLE_SANDBOX=yes
    # shellcheck source=/dev/null
    source "$library"
    prepare_browser_sandbox
    echo "switch=$QTWEBENGINE_DISABLE_SANDBOX"
  ) 2>&1)
  [[ "$output" == "switch=yes" ]] || fail "a set switch was touched: $output"
fi

# A client ended by a signal: its status, and no word from the shell.
output=$( (
  # shellcheck source=/dev/null
  source "$library"
  run_client sh -c 'kill -TERM $$'
  echo "status=$?"
) 2>&1)
[[ "$output" == "status=143" ]] || fail "a client ended by a signal: $output"

# Ctrl+C (SIGINT to the whole group, as the terminal sends it): the client
# ends, the status says so, and the shell says nothing more.
output=$(setsid bash -c '
  source "$1"
  ( sleep 1; kill -INT -- -$$ ) &
  run_client sleep 30
  echo "status=$?"
' _ "$library" 2>&1)
[[ "$output" == "status=130" ]] || fail "Ctrl+C: $output"

if [[ $failures -gt 0 ]]; then
  exit 1
fi
echo "run environment: all checks passed"
