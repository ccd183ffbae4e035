#!/usr/bin/env bash
# Without a display the start fails cleanly: status 101 and a report on standard error. The log
# file is chosen first thing, so a record logged before the failure (here the single-instance
# warning about a run folder open to others) is in Murlin.log.
#   no_display_test.sh MURLIN_BINARY APP_ID
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
mkdir -m 0755 "$work/run/$2"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work" XDG_RUNTIME_DIR="$work/run" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  timeout 60 "$1" >"$work/out" 2>"$work/err"
status=$?
if [[ $status -ne 101 ]] || ! grep -q "^error while running application: " "$work/err"; then
  echo "expected status 101 and the failure report, got $status:"
  cat "$work/err"
  exit 1
fi
log_file="$work/state/$2/logs/Murlin.log"
if ! grep -q "\[murlin\]\[WARN\] Single-instance hand-over unavailable: .* is open to other users" "$log_file"; then
  echo "the single-instance warning did not reach $log_file:"
  cat "$log_file" 2>/dev/null
  echo "--- standard output:"
  cat "$work/out"
  exit 1
fi
