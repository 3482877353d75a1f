#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan and runs each one
# for the given number of seconds (default 30). A finding fails the run.
#
#   scripts/fuzz.sh [SECONDS]          bounded run, throwaway corpus in build-fuzz/
#   scripts/fuzz.sh --long SECONDS     deep run on the kept corpus fuzz/corpus/<target>/
#                                      (seeded from fuzz/seeds), minimized afterwards,
#                                      with a per-target table of executions and coverage
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = --long ]; then
  long=1
  shift
  [ -n "${1:-}" ] || { echo "usage: $0 --long SECONDS" >&2; exit 2; }
fi
seconds=${1:-30}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTICKORA_FUZZ=ON -DTICKORA_TESTS=OFF -DTICKORA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The final status line carries the run's totals: "#execs DONE cov: N ft: N corp: N/size ...".
field_of() { sed -n "s/.*$2: \([0-9]*\).*/\1/p" <<<"$1"; }

summary=()
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=
  log=build-fuzz/$name.log
  if [ $long = 1 ]; then
    corpus=fuzz/corpus/$name
    mkdir -p "$corpus"
    # A fresh corpus starts from the seeds so coverage builds on the known shapes.
    if [ -n "$seeds" ] && [ -z "$(ls -A "$corpus")" ]; then cp "$seeds"/* "$corpus"/; fi
  else
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
  fi
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=$long \
    -artifact_prefix=build-fuzz/ "$corpus" $seeds 2>"$log" \
    || { tail -60 "$log"; echo "fuzz target $name found a fault"; exit 1; }
  [ $long = 1 ] || continue

  # Keep only the inputs that add coverage, so the kept corpus stays small.
  line=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | tail -1)
  execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$line")
  minimized=build-fuzz/corpus-min/$name
  rm -rf "$minimized" && mkdir -p "$minimized"
  "$target" -merge=1 -rss_limit_mb=2048 "$minimized" "$corpus" >"$log.merge" 2>&1 \
    || { tail -30 "$log.merge"; echo "minimizing the corpus of $name failed"; exit 1; }
  rm -rf "$corpus" && mv "$minimized" "$corpus"
  summary+=("$(printf '%-24s %12s %7s %7s %6s %8s' "$name" "$execs" \
    "$(field_of "$line" cov)" "$(field_of "$line" ft)" \
    "$(ls "$corpus" | wc -l)" "$(du -sk --apparent-size "$corpus" | cut -f1)K")")
done

if [ $long = 1 ]; then
  printf '%-24s %12s %7s %7s %6s %8s\n' target execs cov ft files size
  printf '%s\n' "${summary[@]}"
  echo "total corpus: $(du -sh --apparent-size fuzz/corpus | cut -f1)"
fi
