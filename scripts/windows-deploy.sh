#!/usr/bin/env bash
# Lays out the Windows run folder next to Corvane.exe (what a clean Windows
# needs): the Qt DLLs and plugins, the other libraries' DLLs and the mingw
# runtime, all from the Windows SDK. Usage: windows-deploy.sh <build-dir> <sdk>
set -euo pipefail
shopt -s extglob nullglob
build="$1"
sdk="$2"
app="$build/stage/Corvane"
fail() {
  echo "windows-deploy: $*" >&2
  exit 1
}
[ -f "$app/Corvane.exe" ] || fail "$app/Corvane.exe is not built"
rebuild="remove $sdk and rerun bash scripts/windows-sdk.sh"

# Sets `found` to the SDK's one file that PATTERN (below the SDK) names. The
# numbers in DLL names (ICU's version, OpenSSL's and the runtime's ABI) are
# the SDK's own, so they are matched here, not written down.
find_sdk_file() {
  local digits='+([0-9])'
  local shown=${1//"$digits"/<n>}
  # shellcheck disable=SC2206 # the pattern is meant to expand
  local matches=("$sdk"/$1)
  # A name without a pattern stays as it is, whether the file is there or not.
  if [ ${#matches[@]} -eq 0 ] || [ ! -e "${matches[0]}" ]; then
    fail "the Windows SDK has no $shown; $rebuild"
  fi
  [ ${#matches[@]} -eq 1 ] ||
    fail "the Windows SDK has several $shown (${matches[*]##*/}); $rebuild"
  found=${matches[0]}
}
# Sets `found_all` to every DLL of one plugin folder of the SDK.
find_sdk_plugins() {
  found_all=("$sdk/plugins/$1"/*.dll)
  [ ${#found_all[@]} -gt 0 ] || fail "the Windows SDK has no plugins/$1/*.dll; $rebuild"
}

runtime=('libstdc++-+([0-9])' 'libgcc_s_seh-+([0-9])' 'libwinpthread-+([0-9])')
dlls=(Qt6Core Qt6Gui Qt6Widgets Qt6Network Qt6OpenGL
  'icudt+([0-9])' 'icuin+([0-9])' 'icuuc+([0-9])'
  'libcrypto-+([0-9])-x64' 'libssl-+([0-9])-x64' libcurl 'libsqlite3-+([0-9])' libzip zlib1
  "${runtime[@]}")
# Every file is found before any is copied, so a broken SDK leaves no half
# laid-out folder behind.
app_files=() runtime_files=() platforms=()
for dll in "${dlls[@]}"; do
  find_sdk_file "bin/$dll.dll"
  app_files+=("$found")
done
for dll in "${runtime[@]}"; do
  find_sdk_file "bin/$dll.dll"
  runtime_files+=("$found")
done
for plugin in qwindows qoffscreen; do
  find_sdk_file "plugins/platforms/$plugin.dll"
  platforms+=("$found")
done
find_sdk_plugins styles
styles=("${found_all[@]}")
find_sdk_plugins tls
tls=("${found_all[@]}")
find_sdk_plugins imageformats
imageformats=("${found_all[@]}")

# DLLs of an earlier SDK (another ICU version, say) would ship as well.
prune() {
  local folder=$1 dll kept
  shift
  for dll in "$folder"/*.dll; do
    for kept in "$@"; do [ "${dll##*/}" = "${kept##*/}" ] && continue 2; done
    rm -f "$dll"
  done
}

mkdir -p "$app/platforms" "$app/styles" "$app/tls" "$app/imageformats"
prune "$app" "${app_files[@]}"
prune "$app/platforms" "${platforms[@]}"
prune "$app/styles" "${styles[@]}"
prune "$app/tls" "${tls[@]}"
prune "$app/imageformats" "${imageformats[@]}"
cp -u "${app_files[@]}" "$app/"
cp -u "${platforms[@]}" "$app/platforms/"
cp -u "${styles[@]}" "$app/styles/"
cp -u "${tls[@]}" "$app/tls/"
cp -u "${imageformats[@]}" "$app/imageformats/"
# The launcher is Qt-free; it needs only the mingw runtime.
launcher="$build/stage/CorvaneLauncher"
if [ -d "$launcher" ]; then
  prune "$launcher" "${runtime_files[@]}"
  cp -u "${runtime_files[@]}" "$launcher/"
fi
echo "Windows run folder: $app"
