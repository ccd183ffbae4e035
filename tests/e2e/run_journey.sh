#!/usr/bin/env bash
# One journey of journeys.mjs on a throw-away desktop session (run inside
# scripts/desktop-session): makes the fixtures and the models folder, then drives the app.
#
#   run_journey.sh MURLIN_BINARY FIXTURE_TOOL APP_ID SCREENSHOT_DIR JOURNEY
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=${MURLIN_SESSION_DIR:?run inside scripts/desktop-session}
export MURLIN_BINARY=$1 MURLIN_APP_ID=$3 JOURNEY_SCREENSHOTS=$4
"$2" "$HOME" "$work/fixtures"
export JOURNEY_FIXTURES="$work/fixtures"
export MURLIN_TEST_DIALOG_ANSWER_FILE="$work/dialog-answer.json"
exec node "$here/journeys.mjs" "$5"
