#!/usr/bin/env bash
# Builds in release mode and runs every benchmark, each printing its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)"
export QT_QPA_PLATFORM=offscreen
status=0
for bench in build-bench/bench/*_bench; do
  echo "== $(basename "$bench") =="
  "$bench" || status=1
  echo
done
exit $status
