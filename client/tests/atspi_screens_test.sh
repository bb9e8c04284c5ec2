#!/usr/bin/env bash
# The login screen and the signed-in shell read over AT-SPI, the way a screen
# reader reads them: on a virtual screen (Xvfb), on a session bus of its own
# with its own accessibility bus. $1: the program (atspi_screens_app); $2:
# the reader's script beside this one (atspi_walk.py unless given).
set -euo pipefail
program=$1
reader=${2:-atspi_walk.py}
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
if [[ -z "${VELMIRA_ATSPI_PRIVATE_BUS:-}" ]]; then
  export VELMIRA_ATSPI_PRIVATE_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
# The accessibility bus, as a desktop session starts it; the registry daemon
# is started on it by the bus itself.
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true' EXIT
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
# Debian's Python, which has pyatspi. The reader imports atspi_program.py
# from beside it (its folder is first on Python's path); -B leaves no cache
# in the source tree.
/usr/bin/python3 -B "$here/$reader" "$program"
