#!/usr/bin/env bash
# Builds and runs the install helper's benchmarks and prints the results:
#  1. natively, the helper's own ZIP reader and inflate core against unzip on
#     a 200 MiB archive of 2,000 files (inflate and CRC only, then extraction
#     to disk), best of three runs each;
#  2. under Wine, the protected extraction (the whole restage) of the same
#     archive, printed beside unzip's extraction;
#  3. under Wine, the peak memory of restaging a 2 GiB artifact, next to a
#     256 MiB one: the two peaks must be about the same;
#  4. under Wine, a directory swap (prepare and commit, with the real payload
#     proof) of 1,000 and of 10,000 files: the time per file, and the ratio of
#     the two totals (about 10 when the swap is linear in the file count);
#  5. under Wine, the uninstall record lookup of a protected target over
#     1,000 and 5,000 uninstall entries per view: the time per entry, which
#     stays flat when the lookup is linear in the entry count;
#  6. under Wine, one protected install through the pipe (the test host with
#     the real install side) of a payload of 2,000 files and 200 MiB: the time
#     from the request to the ready frame, and from the commit to the
#     relaunched application;
#  7. under Wine, kill runs of the same protected install (a small payload):
#     the helper killed at moments spread evenly over the two seconds after
#     the updater asked to commit (the helper is done in about 1.5 s), its
#     recovery host finishing each run; the runs that leave the application
#     down, out of all (VORNEL_KILL_RUNS, default 40).
# The fixtures are generated into a temporary folder and removed afterwards.
# Not part of scripts/test.sh.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

WORK="$(mktemp -d "${BENCH_TMP:-/tmp}/vornel-helper-bench.XXXXXX")"
cleanup() {
  if [[ -n "${WINEPREFIX:-}" && "$WINEPREFIX" == /tmp/vornel-bench-wine.* ]]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== build: benchmarks"
configure "$ROOT/install_helper" "$BUILD/helper-bench-native" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD/helper-bench-native" --target zip_reader_benchmark -j "$JOBS" >/dev/null
configure "$ROOT/install_helper" "$BUILD/helper-bench-mingw" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/install_helper/cmake/mingw-w64.cmake"
cmake --build "$BUILD/helper-bench-mingw" --target restage_memory_benchmark swap_benchmark uninstall_lookup_benchmark \
  windows_install_end_to_end_test vornel_end_to_end_programs vornel_install_app -j "$JOBS" >/dev/null

# Best wall time in seconds of three runs of a command.
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    /usr/bin/time -f "%e" -o "$WORK/time" "$@" >/dev/null 2>&1
    t=$(tail -n1 "$WORK/time")
    if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "== ZIP reader against unzip (200 MiB, 2,000 files)"
READER="$BUILD/helper-bench-native/zip_reader_benchmark"
ZIP="$WORK/bench.zip"
"$READER" make "$ZIP" 2000 $((200 * 1024 * 1024))
echo "archive: $(stat -c %s "$ZIP") bytes"
unzip -tqq "$ZIP" >/dev/null
own_test=$(best_of_three "$READER" test "$ZIP")
unzip_test=$(best_of_three unzip -tqq "$ZIP")
extract_own() { rm -rf "$WORK/own"; "$READER" extract "$ZIP" "$WORK/own"; }
extract_unzip() { rm -rf "$WORK/unzip"; unzip -qo "$ZIP" -d "$WORK/unzip"; }
export -f extract_own extract_unzip
export READER ZIP WORK
own_extract=$(best_of_three bash -c extract_own)
unzip_extract=$(best_of_three bash -c extract_unzip)
diff -r "$WORK/own" "$WORK/unzip" >/dev/null && echo "extracted trees are identical"
printf "inflate + CRC:   helper %ss, unzip -t %ss, ratio %s\n" "$own_test" "$unzip_test" "$(ratio "$own_test" "$unzip_test")"
printf "extract to disk: helper %ss, unzip    %ss, ratio %s\n" "$own_extract" "$unzip_extract" "$(ratio "$own_extract" "$unzip_extract")"
rm -rf "$WORK/own" "$WORK/unzip"

export WINEPREFIX="$(mktemp -d /tmp/vornel-bench-wine.XXXXXX)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[[ -x "$WINE" ]] || WINE=/usr/lib/wine/wine64
RESTAGE="$BUILD/helper-bench-mingw/restage_memory_benchmark.exe"
wine_path() { echo "Z:${1//\//\\}"; }

echo "== protected extraction under Wine against unzip (200 MiB, 2,000 files)"
dir="$WORK/extraction"
mkdir -p "$dir/vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e" "$dir/parent"
cp "$ZIP" "$dir/vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e/.vornel_artifact.zip"
rm -f "$ZIP"
restage_seconds=$("$WINE" "$RESTAGE" restage "$(wine_path "$dir")" | sed -n 's/^restage seconds //p')
printf "protected extraction: helper (Wine) %ss, unzip %ss, ratio %s\n" "$restage_seconds" "$unzip_extract" \
  "$(ratio "$restage_seconds" "$unzip_extract")"
rm -rf "$dir"

echo "== restage peak memory under Wine"
for mib in 256 2048; do
  dir="$WORK/restage-$mib"
  "$WINE" "$RESTAGE" make "Z:${dir//\//\\}" "$mib" >/dev/null
  echo "-- artifact of $mib MiB"
  /usr/bin/time -f "process max RSS (wine, KiB) %M" "$WINE" "$RESTAGE" restage "Z:${dir//\//\\}"
  rm -rf "$dir"
done

echo "== directory swap under Wine (prepare and commit, real payload proof)"
SWAP="$BUILD/helper-bench-mingw/swap_benchmark.exe"
PROBE="$(wine_path "$BUILD/helper-bench-mingw/relaunch-probes/signed.exe")"
declare -A swap_seconds
for files in 1000 10000; do
  dir="$WORK/swap-$files"
  line=$("$WINE" "$SWAP" "$(wine_path "$dir")" "$files" "$PROBE")
  echo "$line"
  swap_seconds[$files]=$(sed -E 's/.* seconds ([0-9.]+) .*/\1/' <<<"$line")
  rm -rf "$dir"
done
printf "10,000 files against 1,000: time ratio %s (10 is linear)\n" "$(ratio "${swap_seconds[10000]}" "${swap_seconds[1000]}")"

echo "== uninstall record lookup under Wine (both views, caller access check per entry)"
LOOKUP="$BUILD/helper-bench-mingw/uninstall_lookup_benchmark.exe"
declare -A lookup_per_entry
for entries in 1000 5000; do
  line=$("$WINE" "$LOOKUP" "$entries")
  echo "$entries per view: $line"
  lookup_per_entry[$entries]=$(sed -E 's/.*microseconds-per-entry ([0-9.]+).*/\1/' <<<"$line")
done
printf "5,000 per view against 1,000: time per entry ratio %s (1 is flat)\n" \
  "$(ratio "${lookup_per_entry[5000]}" "${lookup_per_entry[1000]}")"

echo "== protected install through the pipe under Wine (2,000 files, 200 MiB)"
# The recovery task is registered through the scheduler service.
for _ in $(seq 1 20); do
  if wine net start schedule 2>&1 | grep -q -e "started successfully" -e "already"; then break; fi
  sleep 1
done
(cd "$BUILD/helper-bench-mingw" && VORNEL_INSTALL_BENCH=1 "$WINE" ./windows_install_end_to_end_test.exe \
  --gtest_also_run_disabled_tests --gtest_filter='PipeInstall.DISABLED_Benchmark' 2>/dev/null) \
  | grep -E '^(request to ready|commit to relaunch):|PASSED|FAILED'

echo "== kill runs of a protected install through the pipe under Wine"
(cd "$BUILD/helper-bench-mingw" && VORNEL_KILL_RUNS="${VORNEL_KILL_RUNS:-40}" VORNEL_KILL_SPAN_MS=2000 "$WINE" \
  ./windows_install_end_to_end_test.exe --gtest_also_run_disabled_tests --gtest_filter='PipeInstall.DISABLED_KillRuns' \
  2>/dev/null) | grep -E '^kill runs:|PASSED|FAILED'
