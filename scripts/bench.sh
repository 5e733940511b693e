#!/usr/bin/env bash
# Runs every benchmark in bench/, each printing its figures. A benchmark
# that fails, crashes or hangs makes the script fail; the figures themselves
# are never judged here.
#
#   bash scripts/bench.sh           full sizes, on its own release build (build-bench/)
#   bash scripts/bench.sh --quick   small sizes, a few seconds each, on the build that
#                                   scripts/build.sh makes (build/); CI runs this
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") quick=0 ;;
  --quick) quick=1 ;;
  *) echo "usage: bash scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

if [ "$quick" = 1 ]; then
  bash scripts/build.sh
  folder=build/bench
  limit=120
  export CORVANE_BENCH_QUICK=1
  echo "(quick run: small sizes; the figures only show that each benchmark works)"
else
  bash scripts/install-deps.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)"
  folder=build-bench/bench
  limit=1800
  unset CORVANE_BENCH_QUICK
fi
export QT_QPA_PLATFORM=offscreen

failed=()
count=0
began=$SECONDS
for bench in "$folder"/*_bench; do
  name="$(basename "$bench")"
  count=$((count + 1))
  echo "== $name =="
  started=$SECONDS
  code=0
  timeout -k 10 "$limit" "$bench" || code=$?
  if [ "$code" -ne 0 ]; then
    [ "$code" -eq 124 ] && echo "$name did not end within $limit s"
    echo "$name FAILED (exit status $code)"
    failed+=("$name")
  fi
  echo "($((SECONDS - started)) s)"
  echo
done

if [ "$count" -eq 0 ]; then
  echo "no benchmark found in $folder" >&2
  exit 1
fi
if [ "${#failed[@]}" -ne 0 ]; then
  echo "benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all $count benchmarks ran in $((SECONDS - began)) s"
