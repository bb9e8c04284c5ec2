#!/usr/bin/env bash
# Installs the built client into a temporary prefix as a package would, checks
# the desktop entry and the AppStream metainfo with the desktop's own
# validators, and starts the installed program to its login screen.
# Usage: installed_program_test.sh <build dir>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
app_id=cn.edu.zuvi.Velmira
program="$prefix/bin/velmira"
[[ -x "$program" ]] || fail "no bin/velmira"
libdir=$(find "$prefix" -type d -path '*/lib*/velmira' | head -n1)
[[ -n "$libdir" ]] || fail "no private library folder"
for library in velmira_web_engine_bridge velmira_pdf_bridge velmira_location_bridge velmira_acceptance_server \
  velmira_curl_bridge velmira_mail_bridge; do
  [[ -f "$libdir/lib$library.so" ]] || fail "lib$library.so is not in ${libdir#$prefix/}"
done
# What each file needs is in its NEEDED entries, where Debian's packaging
# tools read it: the small libraries in the program, the heavy ones in
# their bridges.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
program_needs=$(needed "$program")
for pattern in 'libzip\.so\..*' 'libminizip\.so\..*' 'libqrencode\.so\..*' 'libgumbo\.so\..*' 'libcrypto\.so\..*'; do
  grep -qx "$pattern" <<<"$program_needs" || fail "bin/velmira does not link $pattern"
done
if grep -q '^libcurl' <<<"$program_needs"; then fail "bin/velmira links libcurl itself"; fi
grep -qx 'libcurl\.so\..*' <<<"$(needed "$libdir/libvelmira_curl_bridge.so")" || fail "the HTTP bridge does not link libcurl"
mail_needs=$(needed "$libdir/libvelmira_mail_bridge.so")
for pattern in 'libetpan\.so\..*' 'libgmime-.*' 'libcrypto\.so\..*'; do
  grep -qx "$pattern" <<<"$mail_needs" || fail "the mail bridge does not link $pattern"
done
if grep -q '^lib\(etpan\|gmime\)' <<<"$program_needs"; then fail "bin/velmira links the mail libraries itself"; fi
desktop="$prefix/share/applications/$app_id.desktop"
metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
icon="$prefix/share/icons/hicolor/scalable/apps/$app_id.svg"
for f in "$desktop" "$metainfo" "$icon"; do [[ -f "$f" ]] || fail "missing ${f#$prefix/}"; done

desktop-file-validate "$desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net --pedantic "$metainfo" || fail "metainfo does not validate"

# The program finds its libraries relative to itself, and carries no path
# of the folder it was built in.
runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
expected="\$ORIGIN/../${libdir#$prefix/}"
[[ "$runpath" == "$expected" ]] || fail "RUNPATH is '$runpath', wanted '$expected'"
# Nor does the built program search the current folder (an empty entry).
for built in "$build/velmira" "$build"/libvelmira_*.so; do
  if readelf -d "$built" | grep -E '\((RUNPATH|RPATH)\)' | grep -qE '\[:|::|:\]'; then
    fail "$(basename "$built") searches the current folder for libraries"
  fi
done
stripped="$work/velmira.stripped"
strip -o "$stripped" "$program"
build_abs=$(cd "$build" && pwd -P)
if grep -qaF "$build_abs" "$stripped"; then fail "the program names its build folder $build_abs"; fi

# --help and --version answer without a display, and an unknown option is refused.
env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version | grep -q '^Velmira ' || fail "--version"
env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help | grep -q -- '--version' || fail "--help"
if env -u DISPLAY "$program" -platform offscreen --no-such-option >/dev/null 2>&1; then fail "an unknown option was accepted"; fi

# The installed program reaches its login screen on its own, in a home of its
# own that holds the preferences of an earlier version, written as that
# version did (readable by everyone, in the data folder).
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache"
legacy="$XDG_DATA_HOME/Velmira/Velmira"
side="0000000000000000000000000000000000000000000000000000000000000000-1.txt"
(umask 022
 mkdir -p "$legacy/preferences.json.values"
 printf 'a long value kept beside the document' >"$legacy/preferences.json.values/$side"
 printf '{"version":1,"values":{"install.check":{"type":"string","value":"kept"},"install.long":{"type":"stringFile","file":"%s"}}}' \
   "$side" >"$legacy/preferences.json")

# The program's update check reaches for the maker's site once the login
# screen shows: the program runs where only loopback exists.
isolated() {
  if unshare -n true 2>/dev/null; then exec unshare -n -- "$@"
  elif unshare -rn true 2>/dev/null; then exec unshare -rn -- "$@"
  else exec env https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9 "$@"
  fi
}
start_program() { # <log>; sets pid
  (export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="velmira.app.debug=true"; isolated "$program" >"$1" 2>&1) &
  pid=$!
}
wait_for() { # <log> <text> <pid>
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$2" "$1"
}
log="$work/first.log"
start_program "$log"
first=$pid
trap 'kill "$first" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_for "$log" "main window: first frame shown" "$first" || { cat "$log" >&2; fail "the installed program did not reach its login screen"; }

# A second start brings the first one's window forward and leaves.
second_log="$work/second.log"
QT_QPA_PLATFORM=offscreen timeout 20 bash -c "$(declare -f isolated); isolated \"\$0\"" "$program" >"$second_log" 2>&1 || { cat "$second_log" >&2; fail "the second start did not end on its own"; }
wait_for "$log" "a later start asked for the main window" "$first" || { cat "$log" >&2; fail "the first start was not asked to come forward"; }
grep -q "main window: first frame shown" "$second_log" && fail "the second start opened a window of its own"
kill -0 "$first" 2>/dev/null || fail "the first start ended"
kill "$first"; wait "$first" 2>/dev/null || true

# The preferences moved to the configuration folder, long values included.
config="$XDG_CONFIG_HOME/Velmira/Velmira"
grep -q '"install.check"' "$config/preferences.json" || fail "the preferences were not moved"
[[ -f "$config/preferences.json.values/$side" ]] || fail "the long value was not moved"
[[ ! -e "$legacy/preferences.json" ]] || fail "the old preference file is still there"
# Nothing the program made or keeps under the home is open to other users.
# (.local and .local/share are the user's, made above.)
open_files=$(find "$HOME" -mindepth 1 ! -path "$HOME/.local" ! -path "$HOME/.local/share" ! -type l -perm /077 -print)
[[ -z "$open_files" ]] || fail "readable by others: $open_files"
# A home whose configuration folder cannot be made: the program still starts,
# and says what will not be kept.
export HOME="$work/home2" XDG_CONFIG_HOME="$work/home2/.config" XDG_DATA_HOME="$work/home2/.local/share" \
  XDG_CACHE_HOME="$work/home2/.cache"
mkdir -p "$HOME"
: >"$XDG_CONFIG_HOME"
log="$work/unusable.log"
start_program "$log"
first=$pid
wait_for "$log" "main window: first frame shown" "$first" || { cat "$log" >&2; fail "no login screen with an unusable configuration folder"; }
kill "$first"; wait "$first" 2>/dev/null || true
grep -q "cannot be written" "$log" || { cat "$log" >&2; fail "the unusable folder was not reported"; }
echo "installed program: ok"
