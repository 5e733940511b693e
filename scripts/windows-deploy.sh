#!/usr/bin/env bash
# Lays out the Windows run folder next to Corvane.exe (what a clean Windows
# needs): the Qt DLLs and plugins, the other libraries' DLLs and the mingw
# runtime, all from the Windows SDK. Usage: windows-deploy.sh <build-dir> <sdk>
set -euo pipefail
build="$1"
sdk="$2"
app="$build/stage/Corvane"
[ -f "$app/Corvane.exe" ] || { echo "windows-deploy: $app/Corvane.exe is not built" >&2; exit 1; }
mkdir -p "$app/platforms" "$app/styles" "$app/tls" "$app/imageformats"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network Qt6OpenGL icudt72 icuin72 icuuc72 \
  libcrypto-3-x64 libssl-3-x64 libcurl libsqlite3-0 libzip zlib1 \
  libstdc++-6 libgcc_s_seh-1 libwinpthread-1; do
  cp -u "$sdk/bin/$dll.dll" "$app/"
done
cp -u "$sdk/plugins/platforms/qwindows.dll" "$sdk/plugins/platforms/qoffscreen.dll" "$app/platforms/"
cp -u "$sdk/plugins/styles/"*.dll "$app/styles/"
cp -u "$sdk/plugins/tls/"*.dll "$app/tls/"
cp -u "$sdk/plugins/imageformats/"*.dll "$app/imageformats/"
# The launcher is Qt-free; it needs only the mingw runtime.
launcher="$build/stage/CorvaneLauncher"
if [ -d "$launcher" ]; then
  for dll in libstdc++-6 libgcc_s_seh-1 libwinpthread-1; do
    cp -u "$sdk/bin/$dll.dll" "$launcher/"
  done
fi
echo "Windows run folder: $app"
