#!/usr/bin/env bash
# Without a display the start fails cleanly: status 101 and a report on standard error.
#   no_display_test.sh MURLIN_BINARY
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work" XDG_RUNTIME_DIR="$work/run" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" timeout 60 "$1" >"$work/out" 2>"$work/err"
status=$?
if [[ $status -ne 101 ]] || ! grep -q "^error while running application: " "$work/err"; then
  echo "expected status 101 and the failure report, got $status:"
  cat "$work/err"
  exit 1
fi
