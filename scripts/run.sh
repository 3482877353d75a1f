#!/usr/bin/env bash
# Builds the server and starts it on the embedded default: data root ./var,
# operator console on http://127.0.0.1:8088, with one simulated feed per
# exchange sending to its connection's UDP port on loopback:
#   NSE Cash     TICKORA_NSE_CASH_PORT (5510)   NSE F&O  TICKORA_NSE_FO_PORT (5511)
#   NSE Cur Fut  TICKORA_NSE_CUR_PORT (5512)    BSE      TICKORA_BSE_PORT (5513)
#   MCX          TICKORA_MCX_PORT (5514)        NCDEX    TICKORA_NCDEX_PORT (5515)
# TICKORA_FEEDSIM_RATE sets each simulator's blocks per second (default 20).
# TICKORA_FEEDSIM=0 starts the server alone; TICKORA_CONSOLE moves the console
# (ADDR:PORT or off). Extra arguments go to tickora.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Paths below the checkout are hashed relative to it, so another clone or
# work tree of the same sources compiles from the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tickora tickora-feedsim tickora-client
# A fresh data root gets the demo scrip masters, so the whole path can be seen working.
if [ ! -d ./var/zelvane/masters ] || [ -z "$(ls -A ./var/zelvane/masters 2>/dev/null)" ]; then
  ./build/bin/tickora-feedsim masters --root ./var
fi
console=${TICKORA_CONSOLE:-127.0.0.1:8088}
if [ "${TICKORA_FEEDSIM:-1}" = 0 ]; then
  exec ./build/bin/tickora --root ./var --console "$console" "$@"
fi

setting() { ./build/bin/tickora settings set "$1" "$2" --integer --root ./var >/dev/null; }
rate=${TICKORA_FEEDSIM_RATE:-20}
# The BSE simulator follows the layout the server is set to read.
bse_feed=bse
if ./build/bin/tickora settings get W5TickoraFCast --integer --root ./var 2>/dev/null | grep -q $'\t1$'; then
  bse_feed=bse-nfcast
fi
# connection name | port | simulator and its own arguments
feeds=(
  "NSE Cash|${TICKORA_NSE_CASH_PORT:-5510}|nse-cash"
  "NSE F&O|${TICKORA_NSE_FO_PORT:-5511}|nse-fo"
  "NSE Cur Fut|${TICKORA_NSE_CUR_PORT:-5512}|nse-cf"
  "BSE|${TICKORA_BSE_PORT:-5513}|$bse_feed"
  "MCX|${TICKORA_MCX_PORT:-5514}|mcx"
  "NCDEX|${TICKORA_NCDEX_PORT:-5515}|ncdex --root ./var"
)
# Every process started here ends with the script, however it ends.
children=()
stop_children() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_children EXIT
trap 'exit 130' INT TERM
for feed in "${feeds[@]}"; do
  IFS='|' read -r connection port command <<<"$feed"
  # Each connection opens its UDP port at start from these settings.
  setting "${connection}UdpRPort" "$port"
  setting "${connection}UdpROpen" 1
  # shellcheck disable=SC2086 # the simulator's arguments are split on purpose
  ./build/bin/tickora-feedsim $command --host 127.0.0.1 --port "$port" --rate "$rate" &
  children+=("$!")
done
./build/bin/tickora --root ./var --console "$console" "$@" &
children+=("$!")
status=0
wait "$!" || status=$?
exit "$status"
