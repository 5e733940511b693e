#!/usr/bin/env bash
# Installs what is needed, checks the formatting, builds everything, and runs
# every test: the Windows test programs and the Windows product under Wine
# first, then the Linux suite, the fuzz targets for a short while, every
# benchmark in its quick run, the check of the Debian package, and last the
# sync soak.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "== Formatting =="
bash scripts/check-format.sh
bash scripts/build.sh --windows

export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The test programs find the SDK's DLLs through Wine's search path.
WINEPATH="$(bash scripts/windows-sdk.sh --print-path 2>/dev/null | head -n 1)/bin"
export WINEPATH
echo "== Windows tests (Wine) =="
echo "Not run under Wine (left out of the Windows build):"
sed 's/^/  /' build-windows/windows-skipped-tests.txt
echo "Built but disabled, since they fail under Wine today:"
sed 's/^/  /' build-windows/wine-failing-tests.txt
echo "Single cases left out under Wine (the rest of each program runs):"
sed 's/^/  /' build-windows/wine-skipped-cases.txt
echo "Cases that run only in the Linux build (and why):"
sed 's/^/  /' build-windows/windows-compiled-out-cases.txt
# Wine maps non-ASCII file names only under a UTF-8 locale, and the prefix must
# be complete before several test programs start at once.
export LC_ALL=C.UTF-8
wineboot -i >/dev/null 2>&1 || true
wineserver -w
# Fewer at once: the folder watcher test is timing-sensitive under Wine.
# Wine has been seen to fail to start a program on a fresh prefix (no output,
# 0.01 s); the programs that failed run once more, alone, and a real fault
# fails again.
if ! ctest --test-dir build-windows --output-on-failure -j 3; then
  failed_once="$(sed 's/^[0-9]*://' build-windows/Testing/Temporary/LastTestsFailed.log | tr '\n' ' ')"
  echo "== Windows tests that failed, once more one at a time: $failed_once=="
  ctest --test-dir build-windows --rerun-failed --output-on-failure
  # Said, so a program that fails now and then does not pass unseen.
  echo "Passed only at the second try: $failed_once"
fi
echo "== Windows product (Wine) =="
# The signed installer of the packaged Windows build; then the real
# Corvane.exe through its launcher, in a fresh prefix against the emulator
# until the session ends, and the installer installed silently, the
# installed program started once, given the installer as an update through
# the hand-over, and uninstalled.
timeout -k 15 600 bash scripts/windows-installer.sh
timeout -k 15 600 bash scripts/check-windows.sh --installer build-windows-package/Corvane-Setup-*.exe

echo "== Linux tests =="
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"

echo "== Fuzzing =="
# Every fuzz target at once for 30 s on its seed corpus, built with clang,
# libFuzzer and the sanitizers in build-fuzz/; a finding fails.
timeout -k 15 900 bash scripts/fuzz.sh 30

echo "== Benchmarks (quick run) =="
# Small sizes, so that no benchmark can stop working unnoticed; a failure or
# crash fails here, the figures are only printed.
timeout -k 15 300 bash scripts/bench.sh --quick

echo "== Debian package =="
# Its own release build, lintian, and the unpacked programs against the emulator.
timeout 900 bash scripts/check-package.sh

echo "== Sync soak =="
# The built program killed and restarted under a busy writer, then uploads
# under random transient faults; nothing may be lost, doubled or damaged.
timeout -k 15 420 python3 scripts/soak.py
