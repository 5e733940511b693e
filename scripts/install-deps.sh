#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Corvane.
# Usage: scripts/install-deps.sh            (uses sudo when not root)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libzip-dev libicu-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev tcl
  # The rest of what scripts/windows-sdk.sh checks for: it builds the Windows
  # libraries from Debian's source packages, whose index the keyring signs.
  gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 make perl patch debian-archive-keyring
  chromium xvfb xauth x11-apps x11-utils xdotool imagemagick curl
  dbus-daemon at-spi2-core dbus-x11 python3-gi gir1.2-atspi-2.0
  clang libclang-rt-14-dev clang-format
  dpkg-dev fakeroot lintian strace jq openssl
  osslsigncode nsis
  # Fonts for the Windows Qt tests under Wine (their offscreen platform has none).
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All build dependencies are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
