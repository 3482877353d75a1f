#!/usr/bin/env bash
# Builds the server and starts it on the embedded default: data root ./var,
# operator console on http://127.0.0.1:8088. Extra arguments go to tickora.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tickora tickora-feedsim
# A fresh data root gets the demo scrip masters, so the whole path can be seen working.
if [ ! -d ./var/zelvane/masters ] || [ -z "$(ls -A ./var/zelvane/masters 2>/dev/null)" ]; then
  ./build/bin/tickora-feedsim masters --root ./var
fi
exec ./build/bin/tickora --root ./var --console 127.0.0.1:8088 "$@"
