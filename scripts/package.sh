#!/usr/bin/env bash
# Builds the packaged (installed) form in release mode into build-package/ and
# makes the Debian package of it: build-package/package/corvane_<version>_<arch>.deb.
# Install it with: sudo apt install ./build-package/package/corvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build-package
jobs="$(nproc 2>/dev/null || echo 2)"

# Debian's hardening flags (stack protector, fortified functions, full RELRO).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS

# Update installers must be signed by the maker (CN and O of the signer), the
# name the package is made by; a packaged build refuses to configure without a pin.
maker="$(sed -n 's/^set(CORVANE_COMPANY_NAME "\(.*\)")$/\1/p' cmake/Distribution.cmake)"
[ -n "$maker" ] || { echo "no maker name in cmake/Distribution.cmake" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_PACKAGED_BUILD=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
  -DCORVANE_UPDATE_SIGNER="${CORVANE_UPDATE_SIGNER:-$maker}" \
  -DCORVANE_WERROR="${CORVANE_WERROR:-ON}" >/dev/null
# Only what the package holds.
cmake --build "$build" -j "$jobs" --target Corvane CorvaneLauncher

rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/package/*.deb)"
echo "Built $deb"
