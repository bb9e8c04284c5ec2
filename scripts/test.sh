#!/usr/bin/env bash
# Installs what is missing, builds both programs (client natively, install
# helper natively with sanitizers and with mingw-w64) and runs every test.
# Exits non-zero when anything fails.
set -uo pipefail
source "$(dirname "$0")/lib/common.sh"
"$ROOT/scripts/deps.sh" all || exit 1
# Both programs build warning-free with this Debian's compilers: here a
# warning fails the build (a user's build, scripts/run.sh, only warns).
export VELMIRA_WERROR=ON

LOGS="$BUILD/test-logs"
mkdir -p "$LOGS"
status=0
passed=0
failed=0

run_ctest() { # <name> <build dir> [prefix command...]
  local name="$1" dir="$2"; shift 2
  local log="$LOGS/$name.log"
  echo "== tests: $name"
  "$@" ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$JOBS" ${CTEST_REPEAT:+--repeat "$CTEST_REPEAT"} 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line p f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [[ -n "$line" ]]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
    passed=$((passed + p)); failed=$((failed + f))
  fi
  [[ $rc -eq 0 ]] || status=1
}

echo "== build: client"
configure_and_build_client || exit 1
echo "== build: client fuzz targets (clang, ASan, UBSan, libFuzzer)"
configure_and_build_client_fuzzers || exit 1
echo "== build: install helper (native clang, sanitizers, fuzz targets)"
CC=clang CXX=clang++ configure_and_build "$ROOT/install_helper" "$BUILD/helper-native" -DCMAKE_BUILD_TYPE=Debug -DVORNEL_SANITIZE=ON -DVORNEL_FUZZ=ON -DVORNEL_WERROR=ON || exit 1
echo "== build: install helper (mingw-w64)"
configure_and_build "$ROOT/install_helper" "$BUILD/helper-mingw" -DCMAKE_BUILD_TYPE=Release -DVORNEL_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/install_helper/cmake/mingw-w64.cmake" || exit 1

run_ctest helper-native "$BUILD/helper-native"

# A throw-away Wine prefix per run keeps the Windows tests independent of the machine.
export WINEPREFIX="$(mktemp -d /tmp/vornel-wine.XXXXXX)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
# The recovery tests talk to the Task Scheduler, which a new prefix only
# answers once the service has been started for the first time; right after
# wineboot the service database may still be locked.
for _ in $(seq 1 20); do
  if wine net start schedule 2>&1 | grep -q -e "started successfully" -e "already"; then break; fi
  sleep 1
done
# Wine 8 now and then fails a process start the helper makes (its relaunch of
# the application, as the tests' own starts meet too): a Windows test that
# fails is run once more before it counts as failed.
CTEST_REPEAT=until-pass:2 run_ctest helper-wine "$BUILD/helper-mingw"
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"

# Every reader of outside content is fuzzed from its seed corpus: each
# target on one core for VELMIRA_FUZZ_SECONDS (two minutes), all of them side
# by side, so the step takes as long as one target does.
fuzz_targets=$(ctest --test-dir "$BUILD/client-fuzz" -N | sed -n 's/^Total Tests: //p')
JOBS="${fuzz_targets:-$JOBS}" run_ctest client-fuzz "$BUILD/client-fuzz"

# Client tests: a D-Bus session with an unlocked keyring, and an X server for
# the web views and drag tests (screens run offscreen).
run_ctest client "$BUILD/client" \
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$ROOT/scripts/lib/keyring-session.sh"

echo
echo "$passed passed, $failed failed"
exit $status
