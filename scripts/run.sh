#!/usr/bin/env bash
# Builds the server and starts it on the embedded default: data root ./var,
# operator console on http://127.0.0.1:8088, with the simulated NSE cash feed
# sending to its "NSE Cash" UDP port (TICKORA_NSE_CASH_PORT, default 5510).
# TICKORA_FEEDSIM=0 starts the server alone. Extra arguments go to tickora.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tickora tickora-feedsim tickora-client
# A fresh data root gets the demo scrip masters, so the whole path can be seen working.
if [ ! -d ./var/zelvane/masters ] || [ -z "$(ls -A ./var/zelvane/masters 2>/dev/null)" ]; then
  ./build/bin/tickora-feedsim masters --root ./var
fi
if [ "${TICKORA_FEEDSIM:-1}" = 0 ]; then
  exec ./build/bin/tickora --root ./var --console 127.0.0.1:8088 "$@"
fi
feed_port=${TICKORA_NSE_CASH_PORT:-5510}
# The connection opens its UDP port at start from these settings.
./build/bin/tickora settings set "NSE CashUdpRPort" "$feed_port" --integer --root ./var >/dev/null
./build/bin/tickora settings set "NSE CashUdpROpen" 1 --integer --root ./var >/dev/null
./build/bin/tickora-feedsim nse-cash --port "$feed_port" --rate 50 &
feedsim=$!
trap 'kill "$feedsim" 2>/dev/null || true' EXIT
status=0
./build/bin/tickora --root ./var --console 127.0.0.1:8088 "$@" || status=$?
exit "$status"
