#!/usr/bin/env bash
# Runs "$@" inside an already started D-Bus session with an unlocked
# gnome-keyring Secret Service, so the secure-store integration test talks to a
# real keyring. Called through dbus-run-session by scripts/test.sh.
set -euo pipefail
export HOME="${KEYRING_HOME:-$(mktemp -d)}"
mkdir -p "$HOME/.local/share/keyrings"
eval "$(printf 'velmira-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
export VELMIRA_TEST_KEYRING=1
exec "$@"
