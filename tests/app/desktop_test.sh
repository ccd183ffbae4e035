#!/usr/bin/env bash
# The real murlin binary on a throw-away desktop (run inside scripts/desktop-session):
#   the window "Murlin" opens at 600x700, "Murlin setup started" reaches the log, the data
#   folder and the history database are private to the user, a second
#   launch exits 0 while the first keeps running and shows its window, the tray's "Quit" (activated over D-Bus as a
#   tray host does) ends it with status 0, and a history database that cannot be opened (a
#   folder in its place, a file of garbage) or can only be read (a file without write
#   permission) shows an error dialog naming it, is logged, is left as it is, and ends the
#   start with status 101 and the set-up failure report once the dialog is closed.
#
#   desktop_test.sh MURLIN_BINARY APP_ID
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/desktop_checks.sh"

murlin=$1
app_id=$2

# The visible window "Murlin": its id is kept from the search that found it (a later search
# can come back empty).
window=""
find_window() {
  window=$(xdotool search --onlyvisible --name '^Murlin$' 2>/dev/null | head -n1)
  [[ -n "$window" ]]
}
# The window's description; none without a window (xwininfo without one waits for a click).
window_info() { [[ -n "$window" ]] && xwininfo -id "$window" 2>/dev/null; }

# The unique bus name of a process.
bus_name_of() {
  local pid=$1 name owner
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)
    if [[ "$owner" == "$pid" ]]; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

# Clicks a tray menu item by its label through the indicator's dbusmenu interface. An item that
# ends the application may end it before its answer to the click leaves: a click the application
# answered by leaving the bus counts as clicked.
click_tray_item() {
  local pid=$1 label=$2 bus menu layout id
  bus=$(bus_name_of "$pid") || return 1
  menu=$(gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/murlin \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | grep -o "'/[^']*'" | tr -d "'")
  [[ -n "$menu" ]] || return 1
  layout=$(gdbus call --session --dest "$bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout 0 "int32 -1" '@as []')
  id=$(grep -o "<([0-9]*, {'label': <'$label'>" <<<"$layout" | grep -o '[0-9]\+' | head -n1)
  [[ -n "$id" ]] || return 1
  local answer
  answer=$(gdbus call --session --dest "$bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 2>&1) && return 0
  [[ "$answer" == *"org.freedesktop.DBus.Error.NoReply: Message recipient disconnected"* ]] && return 0
  echo "$answer" >&2
  return 1
}

log_file="${XDG_STATE_HOME:-$HOME/.local/state}/$app_id/logs/Murlin.log"

# --- a normal start ---------------------------------------------------------------------
"$murlin" >"$work/first.out" 2>&1 &
first=$!
check "the window \"Murlin\" appears" wait_for 30 find_window
geometry=$(window_info)
check "the window is 600 wide" grep -q "Width: 600$" <<<"$geometry"
check "the window is 700 high" grep -q "Height: 700$" <<<"$geometry"
check "\"Murlin setup started\" is in the log file" wait_for 10 grep -q "\[murlin\]\[INFO\] Murlin setup started" "$log_file"
# Transcripts are private to the user: the data folder 0700, the history database 0600.
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/$app_id"
check "the data folder is 0700" test "$(stat -c %a "$data_dir" 2>/dev/null)" = 700
check "the history database is 0600" test "$(stat -c %a "$data_dir/transcription_history.db" 2>/dev/null)" = 600

# Hide the window; the hand-over of a second launch must bring it back.
[[ -n "$window" ]] && xdotool windowunmap "$window" 2>/dev/null
window_viewable() { window_info | grep -q "Map State: IsViewable"; }
window_hidden() { [[ -n "$window" ]] && ! window_viewable; }
check "the window can be hidden" wait_for 10 window_hidden
"$murlin" --from-second-launch >"$work/second.out" 2>&1
second_status=$?
check "a second launch exits 0" test "$second_status" -eq 0
check "the first instance keeps running" kill -0 "$first"
check "the first instance shows its window again" wait_for 10 window_viewable

check "the tray menu's Quit can be clicked" wait_for 10 click_tray_item "$first" Quit
quit_deadline=$((SECONDS + 15))
while kill -0 "$first" 2>/dev/null && ((SECONDS < quit_deadline)); do sleep 0.1; done
if kill -0 "$first" 2>/dev/null; then
  kill -9 "$first"
fi
wait "$first"
first_status=$?
check "Quit ends the application with status 0" test "$first_status" -eq 0

# --- a history database that cannot be used: the start shows an error dialog naming the file,
# logs the failure, leaves the file as it is, and ends with status 101 once the dialog is closed.
database="$data_dir/transcription_history.db"
dialog=""
find_dialog() {
  dialog=$(xdotool search --onlyvisible --name '^Murlin cannot start$' 2>/dev/null | head -n1)
  [[ -n "$dialog" ]]
}
# Escape to the dialog (focused first: there is no window manager); done once the app has ended.
close_dialog() {
  [[ -n "$dialog" ]] || return 1
  xdotool windowfocus "$dialog" 2>/dev/null
  xdotool key Escape
  sleep 0.3
  ! kill -0 "$pid" 2>/dev/null
}
# What runs the binary: nothing, or (with `as_user`) without the capabilities that let root pass
# over file modes, so that a file without write permission is one for root too (CI runs as root).
runner=()
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search)
fi
damaged_start() {
  local name=$1 reason=$2
  local before
  before=$(find "$database" -type f -exec sha256sum {} + 2>/dev/null; stat -c '%F %s %a' "$database")
  timeout 60 "${runner[@]}" "$murlin" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  dialog=""
  check "$name: the error dialog appears" wait_for 30 find_dialog
  check "$name: the failure report is on standard error" wait_for 10 grep -q \
    "^Failed to setup app: error encountered during setup hook: Failed to initialize history store: $reason$" "$work/$name.err"
  check "$name: the log has the failure and the file" grep -qF \
    "[murlin][ERROR] Failed to initialize history store: $reason (history database $database)" "$log_file"
  check "$name: the application waits for the dialog" kill -0 "$pid"
  check "$name: the dialog closes with Escape" wait_for 10 close_dialog
  kill "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  check "$name: closing the dialog ends the start with status 101" test "$status" -eq 101
  check "$name: the file is left as it was" test "$before" = "$(find "$database" -type f -exec sha256sum {} + 2>/dev/null; stat -c '%F %s %a' "$database")"
}
cp -p "$database" "$work/history.db"
rm -f "$database"
mkdir -p "$database"
damaged_start folder "Failed to open database: unable to open database file"
rmdir "$database"
head -c 8192 /dev/urandom >"$database"
damaged_start garbage "Failed to create table: file is not a database"
rm -f "$database"
# The first start's database, now without write permission.
cp -p "$work/history.db" "$database"
chmod 0400 "$database"
runner=("${as_user[@]}")
damaged_start read-only "Failed to write to database: attempt to write a readonly database"
runner=()
rm -f "$database"

finish "$work/first.out" "$work/folder.err" "$work/garbage.err" "$work/read-only.err"
