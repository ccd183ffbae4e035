#!/usr/bin/env bash
# The real murlin binary on a throw-away desktop (run inside scripts/desktop-session), driven
# through WebKitWebDriver: a model folder whose encoder file is empty makes the warm-up fail
# at once, before the page listens; the page's warm-up card still shows the error state and
# the "Warm-up failed: ..." message instead of warming up for ever.
#
#   warmup_error_test.sh MURLIN_BINARY
set -uo pipefail

murlin=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=${MURLIN_SESSION_DIR:?run inside scripts/desktop-session}

models="$HOME/.quenby/models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"
mkdir -p "$models"
: >"$models/encoder.int8.onnx"
printf 'not a model' >"$models/decoder.int8.onnx"
printf 'not a model' >"$models/joiner.int8.onnx"
printf '<blk> 0\n' >"$models/tokens.txt"

# A free port for the driver on the loopback interface.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1 &
driver=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# A first start shows the welcome guide first: skip it, open the Settings tab, where the
# warm-up card is, and read the card.
script="const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
const skip = button('Skip guide');
if (skip) skip.click();
const settings = button('Settings');
if (settings && !document.querySelector('[data-testid=warmup-card]')) settings.click();
const card = document.querySelector('[data-testid=warmup-card]');
return card ? { tone: card.dataset.tone, text: card.textContent } : null;"
value=$(node "$here/webdriver_client.mjs" "http://127.0.0.1:$port" "$murlin" "$script" \
  "value !== null && value.tone === 'error'" 30)
status=$?

kill "$driver" 2>/dev/null
wait "$driver" 2>/dev/null
# The app the driver launched, if it is still there.
for pid in $(pgrep -x murlin); do
  grep -qz "^MURLIN_SESSION_DIR=$work\$" "/proc/$pid/environ" 2>/dev/null && kill "$pid" 2>/dev/null
done

echo "warm-up card: $value"
failures=0
if [[ $status -ne 0 ]]; then
  echo "FAILED: the warm-up card never showed the error state"
  failures=1
elif ! grep -q 'Warm-up failed: ' <<<"$value"; then
  echo "FAILED: the warm-up card does not show the warm-up error"
  failures=1
else
  echo "ok: the warm-up card shows the error state and message"
fi
if ((failures > 0)); then
  echo "--- driver.log"; cat "$work/driver.log"
  exit 1
fi
