#!/usr/bin/env bash
# Configures and builds the Linux programs into build/ (and, with --windows,
# the Windows cross-build into build-windows/).
set -euo pipefail
cd "$(dirname "$0")/.."
werror="${CORVANE_WERROR:-ON}"
# CORVANE_JOBS caps the parallel jobs on a shared machine.
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# This script installs nothing; on a fresh machine it says what to run in one
# line instead of failing midway (scripts/windows-sdk.sh checks its own tools).
tools=(cmake ninja g++ pkg-config)
if [ "${1:-}" = "--windows" ]; then tools+=(x86_64-w64-mingw32-g++-posix wine); fi
missing=()
for tool in "${tools[@]}"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build: ${missing[*]} missing; install what the build needs with: bash scripts/install-deps.sh" >&2
  exit 1
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
if [ "${1:-}" = "--windows" ]; then
  # The whole Windows product against the Windows SDK (built first when
  # missing, which scripts/windows-sdk.sh says with its time), then the run
  # folder beside Corvane.exe.
  sdk="$(bash scripts/windows-sdk.sh --print-path | head -n 1)"
  cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_WERROR="$werror" >/dev/null
  cmake --build build-windows -j "$jobs"
  bash scripts/windows-deploy.sh build-windows "$sdk"
fi
