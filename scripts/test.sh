#!/usr/bin/env bash
# Builds everything and runs every test: unit, whole-process, the independent
# table readers, the console page in headless Chromium, and each fuzz target
# for a bounded time under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Paths below the checkout are hashed relative to it, so another clone or
# work tree of the same sources compiles from the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900

if [ "${TICKORA_SKIP_FUZZ:-0}" != 1 ] && ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  ./scripts/fuzz.sh "${TICKORA_FUZZ_SECONDS:-20}"
fi
echo "all tests passed"
