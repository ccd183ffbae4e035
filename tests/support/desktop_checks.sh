# Checks for the shell tests that drive the real murlin binary on a throw-away desktop. Sourced
# by a test running inside scripts/desktop-session:
#   check DESCRIPTION COMMAND...   runs the command; prints "ok: ..." or "FAILED: ..." and counts
#                                  the failures
#   wait_for SECONDS COMMAND...    polls until the command succeeds (status 1 when time runs out)
#   finish FILE...                 lets the session's web-view processes end, then, after any
#                                  failure, prints each FILE and exits 1
# `work` is the session's folder.

work=${MURLIN_SESSION_DIR:?run inside scripts/desktop-session}
failures=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# A web-view process started for this session is still running.
webkit_left() {
  local p
  for p in $(pgrep WebKit); do
    grep -qz "^MURLIN_SESSION_DIR=$work\$" "/proc/$p/environ" 2>/dev/null && return 0
  done
  return 1
}
no_webkit_left() { ! webkit_left; }

finish() {
  # The web-view processes of the instances the test started end shortly after them; let them
  # go before the session is torn down.
  wait_for 20 no_webkit_left || echo "note: web-view processes still running"
  if ((failures > 0)); then
    local file
    for file in "$@"; do
      echo "--- ${file##*/}"
      cat "$file"
    done
    exit 1
  fi
}
