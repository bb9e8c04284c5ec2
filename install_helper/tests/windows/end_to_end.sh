#!/usr/bin/env bash
# End-to-end runs of the helper under Wine, driven by the test updater: the
# real, test-signed helper through its command line and a portable session
# that stops while it prepares its recovery host (exit 5, event 1018: Wine
# reads back no exact-user descriptor for it to prove), and the test host
# (the same entry with a recording install side) through a commit and a
# cancel. The events of the real helper are read from the Wine run's own
# stderr, where Wine traces every ReportEventW.
#   end_to_end.sh <directory of the signed programs>
set -uo pipefail
E2E="$1"
work="$(mktemp -d)"
trap '[[ $failures -eq 0 ]] && rm -rf "$work"' EXIT
failures=0

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | sed 's|/|\\|g')"; }
check() { # <what> <expected> <actual>
  if [[ "$2" == "$3" ]]; then echo "ok    $1"; else echo "FAIL  $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
contains() { # <what> <file> <pattern>
  if grep -q -- "$3" "$2"; then echo "ok    $1"; else echo "FAIL  $1: [$3] not in $2"; failures=$((failures + 1)); fi
}
lines() { tr -d '\r' < "$1"; }

mkdir -p "$work/helper" "$work/host" "$work/other"
cp "$E2E/helper/vornel_install_helper.exe" "$work/helper/"
cp "$E2E/helper/vornel_install_helper.exe" "$work/other/"
cp "$E2E/host/vornel_install_helper.exe" "$work/host/"
cp "$E2E/test_updater.exe" "$work/"
UPDATER="$work/test_updater.exe"
HELPER="$(winpath "$work/helper/vornel_install_helper.exe")"
OTHER="$(winpath "$work/other/vornel_install_helper.exe")"
HOST="$(winpath "$work/host/vornel_install_helper.exe")"
OUT="$(winpath "$work/out.txt")"
export WINEDEBUG="${WINEDEBUG:--all}"

# --- the command line of the real helper, elevated and not ------------------
NONCE="AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"
TX="0f8fad5b-d9cb-469f-a165-70867728950e"
row() { # <expected exit> <restricted: yes|no> <arguments...>
  local expected="$1" restricted=() ; [[ "$2" == yes ]] && restricted=(--restricted); shift 2
  rm -f "$work/out.txt"
  wine "$UPDATER" run-args "$OUT" "${restricted[@]}" -- "$HELPER" "$@" 2>>"$work/wine-args.log"
  check "command line ${restricted[*]} $*" "exit $expected" "$(lines "$work/out.txt")"
}
row 0 no --version
row 0 yes --version
row 160 no --version extra
row 160 no --unknown
row 740 yes --register-endpoint
row 740 yes --validate-endpoint
row 5 no --validate-endpoint
row 740 no --portable-recover-current "short"
row 160 yes --portable-recover-current "${TX:1}"
row 160 yes --portable-recover-current "${TX}0"
row 5 yes --portable-recover-current "$TX"
row 160 no --recover-current "${TX:1}"
row 5 no --recover-current "$TX"
row 740 yes --pipe '\\.\pipe\vornel-x' --nonce "$NONCE"
row 160 no --pipe '\\.\pipe\vornel-x' --nonce "${NONCE:1}"
row 160 no --pipe '\\.\pipe\vornel-x' --nonces "$NONCE"
row 160 no --portable-pipe '\\.\pipe\vornel-x' --nonce "${NONCE:1}"
row 5 no --pipe "\\\\.\\pipe\\vornel-${NONCE}" --nonce "+${NONCE:1}"
row 5 no --pipe '\\.\pipe\vornel-x' --nonce "$NONCE"
# Nobody serves the pipe: the helper gives up after its 30 seconds.
row 258 no --pipe "\\\\.\\pipe\\vornel-${NONCE}" --nonce "$NONCE"

# --- a portable session of the real helper -----------------------------------
wine "$UPDATER" write-portable-policy "$HELPER" "$(winpath "$UPDATER")" "$(winpath "$work/helper/vornel_helper_policy.json")"
WINEDEBUG=fixme+advapi,trace+eventlog wine "$UPDATER" session "$HELPER" portable-pipe silent "$OUT" 2>"$work/wine-portable.log"
check "portable session stops at the recovery host" "$(printf 'connected\nno frame\nexit 5')" "$(lines "$work/out.txt")"
contains "portable session reports event 1018" "$work/wine-portable.log" 'ReportEventW (.*,0x0001,0x0000,0x000003fa,'
# A policy sealed for another helper digest stops the context.
wine "$UPDATER" write-portable-policy "$OTHER" "$(winpath "$UPDATER")" "$(winpath "$work/other/vornel_helper_policy.json")" \
  "$(printf 'a%.0s' {1..64})"
WINEDEBUG=fixme+advapi,trace+eventlog wine "$UPDATER" session "$OTHER" portable-pipe silent "$OUT" 2>"$work/wine-other.log"
check "another helper digest stops the context" "$(printf 'connected\nno frame\nexit 5')" "$(lines "$work/out.txt")"
contains "another helper digest reports event 1017" "$work/wine-other.log" 'ReportEventW (.*,0x0001,0x0000,0x000003f9,'

# --- the test host: commit and cancel ----------------------------------------
wine "$UPDATER" write-portable-policy "$HOST" "$(winpath "$UPDATER")" "$(winpath "$work/host/vornel_helper_policy.json")"
export VORNEL_TEST_HOST_LOG
wait_for_exit_line() { for _ in $(seq 1 600); do grep -q '^exit ' "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# The first non-elevated session prepares the stable recovery host copy.
USERS="${WINEPREFIX:-$HOME/.wine}/drive_c/users"
stable_copies() { find "$USERS" -path '*/AppData/Local/vornel_portable_recovery_host_v1/*/*/vornel_*' -type f 2>/dev/null | sort; }
find "$USERS" -maxdepth 4 -type d -name vornel_portable_recovery_host_v1 -path '*/AppData/Local/*' -exec rm -rf {} + 2>/dev/null
# Nor a per-user store left by an earlier run: the recovery host reads it.
find "$USERS" -maxdepth 4 -type d -name vornel_portable_transactions_v1 -path '*/AppData/Local/*' -exec rm -rf {} + 2>/dev/null
VORNEL_TEST_HOST_LOG="$(winpath "$work/commit.log")"
wine "$UPDATER" session "$HOST" portable-pipe commit "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/commit.log"
ready="$(lines "$work/out.txt" | sed -n 's/^ready //p')"
check "commit: the updater's side" "$(printf 'connected\nready %s\nacknowledgement identical\nexiting' "$ready")" "$(lines "$work/out.txt")"
check "commit: the helper's side" "$(printf 'event 1000\nauthorize\nprepare\nacceptCommit\nevent 1001\nevent 1002\ncommit callerExited=1\nexit 0')" \
  "$(lines "$work/commit.log")"

VORNEL_TEST_HOST_LOG="$(winpath "$work/cancel.log")"
wine "$UPDATER" session "$HOST" portable-pipe cancel "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/cancel.log"
tx="123e4567-e89b-42d3-a456-426614174000"
journal="$(printf '{"transactionId":"%s"}' "$tx" | sha256sum | cut -d' ' -f1)"
expected_result="{\"journalSha256\":\"$journal\",\"protocolVersion\":1,\"resultCode\":\"rolledBack\",\"transactionId\":\"$tx\",\"verifiedOutcome\":\"oldTarget\"}"
check "cancel: the result frame" "result $expected_result" "$(lines "$work/out.txt" | sed -n '/^result /p')"
check "cancel: the helper exits 0" "exit 0" "$(lines "$work/out.txt" | tail -n1)"
check "cancel: the helper's side" "$(printf 'event 1000\nauthorize\nprepare\nrollback\nexit 0')" "$(lines "$work/cancel.log")"

# --- the stable recovery host copy --------------------------------------------
# Written by the first session (above), left alone by the second; run from
# there, the copy builds its context and runs the per-user recovery.
stable_helper="$(stable_copies | grep 'vornel_install_helper.exe$')"
check "one stable copy of helper and policy" "2" "$(stable_copies | wc -l)"
check "the stable helper is the host's bytes" "same" "$(cmp -s "$stable_helper" "$work/host/vornel_install_helper.exe" && echo same)"
stamps_before="$(stable_copies | xargs stat -c '%n %Y %s')"
sleep 1
VORNEL_TEST_HOST_LOG="$(winpath "$work/again.log")"
wine "$UPDATER" session "$HOST" portable-pipe cancel "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/again.log"
check "a second session writes nothing" "$stamps_before" "$(stable_copies | xargs stat -c '%n %Y %s')"
# A policy copy truncated by a crash: the leaf is moved aside, written again
# and the aside directory removed.
stable_policy="$(stable_copies | grep 'vornel_helper_policy.json$')"
good_policy="$(cat "$stable_policy")"
printf '%s' "${good_policy:0:10}" > "$stable_policy"
VORNEL_TEST_HOST_LOG="$(winpath "$work/repair.log")"
wine "$UPDATER" session "$HOST" portable-pipe cancel "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/repair.log"
check "a truncated policy copy is rewritten" "$good_policy" "$(cat "$stable_policy")"
check "and its aside directory removed" "" "$(find "$USERS" -path '*vornel_portable_recovery_host_v1*' -name '*.incomplete-*')"
check "the repairing session goes on" "$(printf 'event 1000\nauthorize\nprepare\nrollback\nexit 0')" "$(lines "$work/repair.log")"
# A helper whose directory holds the stable directory overlaps it.
local_app_data="$(dirname "$(dirname "$(dirname "$(dirname "$stable_helper")")")")"
cp "$work/host/vornel_install_helper.exe" "$local_app_data/"
ABOVE="$(winpath "$local_app_data/vornel_install_helper.exe")"
wine "$UPDATER" write-portable-policy "$ABOVE" "$(winpath "$UPDATER")" "$(winpath "$local_app_data/vornel_helper_policy.json")"
VORNEL_TEST_HOST_LOG="$(winpath "$work/above.log")"
wine "$UPDATER" session "$ABOVE" portable-pipe cancel "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/above.log"
check "a helper above the stable directory overlaps it (1022)" "$(printf 'event 1022\nevent 1018\nexit 5')" "$(lines "$work/above.log")"
rm -f "$local_app_data/vornel_install_helper.exe" "$local_app_data/vornel_helper_policy.json"
VORNEL_TEST_HOST_LOG="$(winpath "$work/elevated.log")"
wine "$UPDATER" session "$HOST" portable-pipe cancel "$OUT" 2>>"$work/wine-host.log"
wait_for_exit_line "$work/elevated.log"
check "an elevated session stops the preparation (1020)" "$(printf 'event 1020\nevent 1018\nexit 5')" "$(lines "$work/elevated.log")"
# A session of the stable copy itself proves the copy and goes on.
VORNEL_TEST_HOST_LOG="$(winpath "$work/from-stable.log")"
wine "$UPDATER" session "$(winpath "$stable_helper")" portable-pipe cancel "$OUT" --restricted 2>>"$work/wine-host.log"
wait_for_exit_line "$work/from-stable.log"
check "a session run from the stable copy uses its context's endpoint" \
  "$(printf 'event %s\n' 1032 1033 1034 1035 1036 1037 1038 1039 1040 1042 1043 1044 1045 1000; printf 'authorize\nprepare\nrollback\nexit 0')" \
  "$(lines "$work/from-stable.log")"
VORNEL_TEST_HOST_LOG="$(winpath "$work/recover.log")"
rm -f "$work/out.txt"
wine "$UPDATER" run-args "$OUT" --restricted -- "$(winpath "$stable_helper")" --portable-recover-current "$tx" 2>>"$work/wine-host.log"
check "the stable copy runs as the portable recovery host" "exit 2" "$(lines "$work/out.txt")"
# Its context's events and 1000; the host's policy check proves the copy once
# more; a transaction without record is "helperUnavailable" and its task
# stays for the next logon.
context_events="$(printf 'event %s\n' 1032 1033 1034 1035 1036 1037 1038 1039 1040 1042 1043 1044 1045)"
check "its context's events, then 1000, then the recovery's" \
  "$(printf '%s\nevent 1000\n%s\n' "$context_events" "$context_events"; printf 'event %s\n' 1042 1043 1044; printf 'exit 2')" \
  "$(lines "$work/recover.log")"

# --- the test host as a protected installation ----------------------------------
# Registered once, confirmed by a second run, refused for another build at the
# same place; its pipe session then loads the registered endpoint and reaches
# the recording authorizer.
PF="${WINEPREFIX:-$HOME/.wine}/drive_c/Program Files/VornelE2E"
rm -rf "$PF"; mkdir -p "$PF"
cp "$E2E/host/vornel_install_helper.exe" "$PF/"
PHOST='C:\Program Files\VornelE2E\vornel_install_helper.exe'
wine reg delete 'HKLM\SOFTWARE\Vornel\Endpoints' /f /reg:64 >/dev/null 2>&1
wine "$UPDATER" write-protected-policy 'C:\Program Files\VornelE2E\vornel_helper_policy.json' 'C:\Program Files\VornelE2E'
prow() { # <what> <expected exit> <arguments...>
  local what="$1" expected="$2"; shift 2
  rm -f "$work/out.txt"
  wine "$UPDATER" run-args "$OUT" -- "$PHOST" "$@" 2>>"$work/wine-protected.log"
  check "$what" "exit $expected" "$(lines "$work/out.txt")"
}
export VORNEL_TEST_HOST_LOG="$(winpath "$work/protected.log")"
prow "protected host registers its endpoint" 0 --register-endpoint
prow "a second registration confirms it" 0 --register-endpoint
prow "the registered endpoint validates" 0 --validate-endpoint
cp "$E2E/variant/vornel_install_helper.exe" "$PF/"
prow "another helper digest at the same place is refused" 5 --register-endpoint
cp "$E2E/host/vornel_install_helper.exe" "$PF/"
prow "the first record stands" 0 --register-endpoint
VORNEL_TEST_HOST_LOG="$(winpath "$work/protected-session.log")"
wine "$UPDATER" session "$PHOST" pipe cancel "$OUT" 2>>"$work/wine-protected.log"
wait_for_exit_line "$work/protected-session.log"
check "the protected session reaches the authorizer" "$(printf 'event 1000\nauthorize\nprepare\nrollback\nexit 0')" "$(lines "$work/protected-session.log")"

# Persistent recovery requests over the pipe, for a transaction it never
# recorded: one status frame for a query; for a pending resolution the same
# frame as acknowledgement, then nothing once the caller has exited.
RTX="9b2f3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d"
missing_status="{\"journalSha256\":\"$(printf '0%.0s' {1..64})\",\"protocolVersion\":1,\"resultCode\":\"helperUnavailable\",\"state\":\"manualActionRequired\",\"transactionId\":\"$RTX\"}"
VORNEL_TEST_HOST_LOG="$(winpath "$work/protected-query.log")"
wine "$UPDATER" session "$PHOST" pipe query "$OUT" 2>>"$work/wine-protected.log"
wait_for_exit_line "$work/protected-query.log"
check "query: one status frame" "$(printf 'connected\nstatus %s\nexit 0' "$missing_status")" "$(lines "$work/out.txt")"
VORNEL_TEST_HOST_LOG="$(winpath "$work/protected-resolve.log")"
wine "$UPDATER" session "$PHOST" pipe resolve "$OUT" 2>>"$work/wine-protected.log"
wait_for_exit_line "$work/protected-resolve.log"
check "resolve: the acknowledgement, then the caller exits" "$(printf 'connected\nstatus %s\nexiting' "$missing_status")" \
  "$(lines "$work/out.txt")"
check "resolve: the helper ends after the caller" "exit 0" "$(lines "$work/protected-resolve.log" | tail -n1)"

# Its recovery mode for a transaction bound to it but never recorded: the
# helper audited by its own context passes the authority check although its
# own token may change the directory, the record is missing, the (absent)
# task is removed and the answer is "helperUnavailable".
VORNEL_TEST_HOST_LOG="$(winpath "$work/protected-recover.log")"
VORNEL_TEST_HOST_BIND=1 prow "the recovery host answers a missing record" 2 --recover-current "$RTX"
check "the recovery host's side" "$(printf 'bound\nevent 1000\nevent 1042\nevent 1043\nevent 1044\nremoveHost\nexit 2')" \
  "$(lines "$work/protected-recover.log")"
rm -rf "$PF"
wine reg delete 'HKLM\SOFTWARE\Vornel\Endpoints' /f /reg:64 >/dev/null 2>&1
wine reg delete 'HKLM\SOFTWARE\Vornel\TransactionEndpoints' /f /reg:64 >/dev/null 2>&1

echo "$failures failure(s)"
[[ $failures -eq 0 ]]
