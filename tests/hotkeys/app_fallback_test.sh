#!/usr/bin/env bash
# The real murlin binary on a throw-away desktop (run inside scripts/desktop-session) while
# another X client holds shortcuts:
#   - Control+Space taken: the start falls back to Control+Shift+Space, stores it in hotkey.json
#     and logs the warning;
#   - Control+Space and Control+Shift+Space taken: the start ends with status 101 and the
#     set-up failure report.
#
#   app_fallback_test.sh MURLIN_BINARY GRABBER APP_ID
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/desktop_checks.sh"

murlin=$1
grabber=$2
app_id=$3

# Starts the grabber holding the given combinations; its input stays open until stop_grabber.
start_grabber() {
  coproc GRABBER { "$grabber" "$@"; }
  local line
  read -r -t 10 line <&"${GRABBER[0]}"
  [[ "$line" == ready ]]
}
stop_grabber() {
  eval "exec ${GRABBER[1]}>&-"
  wait "$GRABBER_PID" 2>/dev/null
}

config_file="$XDG_CONFIG_HOME/$app_id/hotkey.json"
log_file="${XDG_STATE_HOME:-$HOME/.local/state}/$app_id/logs/Murlin.log"

# --- Control+Space held by another program ---------------------------------------------------
check "the other program grabs Control+Space" start_grabber ctrl+space
"$murlin" >"$work/fallback.out" 2>&1 &
app=$!
stored_fallback() { grep -q '"combo": "CTRL+SHIFT+Space"' "$config_file" 2>/dev/null; }
check "hotkey.json holds the fallback" wait_for 30 stored_fallback
check "the file has the exact layout" test "$(cat "$config_file")" = $'{\n  "combo": "CTRL+SHIFT+Space"\n}'
check "the warning names the default, the reason and the fallback" wait_for 10 grep -q \
  "\[murlin::hotkeys\]\[WARN\] Failed to register hotkey CTRL+Space: Failed to register hotkey: Ctrl + Space is already in use by another program. Trying fallback CTRL+SHIFT+Space..." "$log_file"
check "the application keeps running" kill -0 "$app"
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
stop_grabber

# --- both taken --------------------------------------------------------------------------------
check "the other program grabs both" start_grabber ctrl+space ctrl+shift+space
rm -f "$config_file"
"$murlin" >"$work/failed.out" 2>"$work/failed.err" &
app=$!
ended() { ! kill -0 "$app" 2>/dev/null; }
if ! wait_for 60 ended; then
  # Where it waits, for the report below.
  echo "--- still running after 60 s; its main thread:" >>"$work/failed.out"
  command -v gdb >/dev/null && gdb -p "$app" -batch -ex "thread 1" -ex bt >>"$work/failed.out" 2>&1
  kill "$app"
fi
wait "$app"
status=$?
stop_grabber
check "the start ends with status 101" test "$status" -eq 101
check "the set-up failure report names the fallback's refusal" grep -q \
  "^Failed to setup app: error encountered during setup hook: Failed to register fallback hotkey: Failed to register hotkey: Ctrl + Shift + Space is already in use by another program$" \
  "$work/failed.err"
check "the failure is logged" grep -q "\[murlin\]\[ERROR\] Failed to prepare hotkey runtime: Failed to register fallback hotkey: " "$log_file"

finish "$work/fallback.out" "$work/failed.out" "$work/failed.err" "$log_file"
