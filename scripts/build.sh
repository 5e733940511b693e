#!/usr/bin/env bash
# Configures and builds the Linux programs into build/ (and, with --windows,
# the Windows cross-build into build-windows/).
set -euo pipefail
cd "$(dirname "$0")/.."
werror="${CORVANE_WERROR:-ON}"
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
if [ "${1:-}" = "--windows" ]; then
  cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCORVANE_WERROR="$werror" >/dev/null
  cmake --build build-windows -j "$jobs"
fi
