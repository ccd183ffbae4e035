#!/usr/bin/env bash
# One journey of journeys.mjs on a throw-away desktop session (run inside
# scripts/desktop-session): makes the fixtures and the models folder (for the download journey,
# a release folder instead, and no models), then drives the app.
#
#   run_journey.sh MURLIN_BINARY FIXTURE_TOOL APP_ID SCREENSHOT_DIR JOURNEY
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=${MURLIN_SESSION_DIR:?run inside scripts/desktop-session}
export MURLIN_BINARY=$1 MURLIN_APP_ID=$3 JOURNEY_SCREENSHOTS=$4
fixture_options=()
if [[ $5 == download ]]; then fixture_options=(--release); fi
"$2" "$HOME" "$work/fixtures" "${fixture_options[@]}"
export JOURNEY_FIXTURES="$work/fixtures"
export MURLIN_TEST_DIALOG_ANSWER_FILE="$work/dialog-answer.json"
# Downloads go to the journey's own loopback server, never through a proxy.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
exec node "$here/journeys.mjs" "$5"
