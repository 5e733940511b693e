#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the core's own libraries) into build-fuzz/
# and runs every target at once, each for the given number of seconds
# (default 60) on its seed corpus in tests/fuzz/corpus/<target>/.
# A crash, a sanitizer report, a leak or an input slower than 10 s fails;
# the input that did it is kept in build-fuzz/fuzz-runs/<target>/.
#   bash scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR="${CORVANE_WERROR:-ON}" >/dev/null
cmake --build build-fuzz --target corvane_fuzz -j "$jobs"

runs=build-fuzz/fuzz-runs
rm -rf "$runs"
names=()
pids=()
# Stopped from outside (the test script's time limit): the fuzzers go too.
trap 'kill "${pids[@]}" 2>/dev/null; exit 1' INT TERM
for target in build-fuzz/tests/fuzz/*_fuzz; do
  name="$(basename "$target" _fuzz)"
  seeds="tests/fuzz/corpus/$name"
  if [ ! -d "$seeds" ]; then
    echo "$name: no seed corpus in $seeds" >&2
    exit 1
  fi
  mkdir -p "$runs/$name/found"
  # New inputs go to found/; the committed seeds are only read.
  QT_QPA_PLATFORM=offscreen "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$runs/$name/" "$runs/$name/found" "$seeds" \
    >"$runs/$name/log" 2>&1 &
  names+=("$name")
  pids+=("$!")
done
if [ "${#names[@]}" -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi

failed=()
for i in "${!names[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs_done="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$name/log" | grep -o '[0-9]*$' || true)"
    echo "$name: no finding in ${seconds} s (${runs_done:-?} inputs)"
  else
    failed+=("$name")
    echo "== $name FAILED =="
    tail -n 60 "$runs/$name/log"
    ls "$runs/$name" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|kept: $runs/$name/|" || true
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
