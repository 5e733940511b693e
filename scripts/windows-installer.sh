#!/usr/bin/env bash
# Builds the signed Windows installer, build-windows-package/Corvane-Setup-{version}.exe:
# the packaged Windows build (release, program and launcher only) against the
# Windows SDK, its run folder, NSIS (packaging/windows/corvane.nsi), and an
# Authenticode signature on the programs, the installer and its uninstaller.
# The maker's code-signing certificate and key (PEM) come from
# CORVANE_SIGNING_CERT and CORVANE_SIGNING_KEY, with the publisher name the
# build pins for updates in CORVANE_UPDATE_SIGNER (default: the maker).
# Without them the script makes a throwaway test signer, "Corvane Test
# Signer", in the build folder and pins the build to it: such an installer is
# for tests only.
# A distribution's values of cmake/Distribution.cmake (CORVANE_OAUTH_CLIENT_FILE,
# its OAuth client file, which the installer then carries as
# Corvane\assets\google-oauth-client.json, and CORVANE_WEBSITE_URL,
# CORVANE_SUPPORT_EMAIL, CORVANE_GOOGLE_PROJECT_NUMBER,
# CORVANE_GOOGLE_PICKER_API_KEY) are passed to the build when they are set;
# otherwise the build folder keeps the values it was configured with, except
# for the client file: without CORVANE_OAUTH_CLIENT_FILE the installer has none.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "windows-installer: $*" >&2
  exit 1
}
for tool in makensis osslsigncode openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run: bash scripts/install-deps.sh)"
done
build=build-windows-package
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
mkdir -p "$build"

signing="$build/signing"
if [ -n "${CORVANE_SIGNING_CERT:-}" ] || [ -n "${CORVANE_SIGNING_KEY:-}" ]; then
  cert="${CORVANE_SIGNING_CERT:?CORVANE_SIGNING_KEY is set, so CORVANE_SIGNING_CERT must be too}"
  key="${CORVANE_SIGNING_KEY:?CORVANE_SIGNING_CERT is set, so CORVANE_SIGNING_KEY must be too}"
  maker="$(sed -n 's/^set(CORVANE_COMPANY_NAME "\(.*\)")$/\1/p' cmake/Distribution.cmake)"
  signer="${CORVANE_UPDATE_SIGNER:-$maker}"
else
  signer="Corvane Test Signer"
  rm -rf "$signing"
  mkdir -m 700 -p "$signing"
  cert="$signing/test-signer.pem"
  key="$signing/test-signer.key"
  openssl req -x509 -newkey rsa:3072 -nodes -days 30 -keyout "$key" -out "$cert" \
    -subj "/CN=$signer/O=$signer" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null || fail "openssl could not make the test signer"
  echo "Signing with a throwaway test signer (\"$signer\"): this installer is for tests only"
fi
[ -f "$cert" ] && [ -f "$key" ] || fail "no signing certificate $cert or key $key"

distribution=()
for name in CORVANE_WEBSITE_URL CORVANE_SUPPORT_EMAIL CORVANE_GOOGLE_PROJECT_NUMBER \
  CORVANE_GOOGLE_PICKER_API_KEY; do
  if [ -n "${!name+set}" ]; then distribution+=("-D$name=${!name}"); fi
done
# The client file, though, only from this run: the build folder never keeps
# one of an earlier run, so no test installer carries a distribution's client.
client_file=""
if [ -n "${CORVANE_OAUTH_CLIENT_FILE:-}" ]; then
  [ -f "$CORVANE_OAUTH_CLIENT_FILE" ] ||
    fail "CORVANE_OAUTH_CLIENT_FILE names no file: $CORVANE_OAUTH_CLIENT_FILE"
  client_file="$(realpath "$CORVANE_OAUTH_CLIENT_FILE")"
fi
distribution+=("-DCORVANE_OAUTH_CLIENT_FILE=$client_file")

started=$SECONDS
sdk="$(bash scripts/windows-sdk.sh --print-path | head -n 1)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DCORVANE_PACKAGED_BUILD=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
  -DCORVANE_UPDATE_SIGNER="$signer" -DCORVANE_WERROR="${CORVANE_WERROR:-ON}" \
  "${distribution[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target Corvane CorvaneLauncher
bash scripts/windows-deploy.sh "$build" "$sdk" >/dev/null
echo "packaged Windows build: $((SECONDS - started)) s"

started=$SECONDS
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
app_name="$(sed -n 's/^set(CORVANE_APP_NAME "\(.*\)")$/\1/p' cmake/Distribution.cmake)"
company="$(sed -n 's/^set(CORVANE_COMPANY_NAME "\(.*\)")$/\1/p' cmake/Distribution.cmake)"
[ -n "$version" ] && [ -n "$app_name" ] && [ -n "$company" ] ||
  fail "no version in $build/CMakeCache.txt or no names in cmake/Distribution.cmake"
installer="$PWD/$build/$app_name-Setup-$version.exe"
rm -f "$PWD/$build/$app_name"-Setup-*.exe
unsigned="$PWD/$build/installer-unsigned.exe"

# One signing rule for the installer and the uninstaller that NSIS packs.
sign_tool="$PWD/$build/sign.sh"
cat >"$sign_tool" <<EOF
#!/bin/sh
# Signs \$1 in place (made by scripts/windows-installer.sh); a signature of
# an earlier run is replaced.
set -e
if osslsigncode remove-signature -in "\$1" -out "\$1.unsigned" >/dev/null 2>&1; then
  mv "\$1.unsigned" "\$1"
fi
rm -f "\$1.unsigned"
osslsigncode sign -certs "$(realpath "$cert")" -key "$(realpath "$key")" -h sha256 \\
  -n "$app_name" -in "\$1" -out "\$1.signed" >/dev/null
mv "\$1.signed" "\$1"
EOF
icon="$PWD/$build/corvane.ico"
icon_option=()
if command -v convert >/dev/null &&
  convert assets/app-icon.png -define icon:auto-resize=256,48,32,16 "$icon" 2>/dev/null; then
  icon_option=(-DICON_FILE="$icon")
fi
# The programs carry the signature too, as Windows shows it for them.
for program in "$build/stage/Corvane/Corvane.exe" "$build/stage/CorvaneLauncher/CorvaneLauncher.exe"; do
  sh "$sign_tool" "$program" || fail "$program could not be signed"
done
makensis -V2 -DAPP_NAME="$app_name" -DCOMPANY_NAME="$company" -DVERSION="$version" \
  -DSOURCE_DIR="$PWD/$build/stage" -DOUT_FILE="$unsigned" "${icon_option[@]}" \
  -DSIGN_COMMAND="sh \"$sign_tool\" \"%1\"" packaging/windows/corvane.nsi ||
  fail "makensis could not build the installer"
sh "$sign_tool" "$unsigned"
mv "$unsigned" "$installer"
osslsigncode verify -CAfile "$cert" -in "$installer" >"$build/verify.log" 2>&1 ||
  fail "the signed installer does not verify: $(cat "$build/verify.log")"
echo "installer and signature: $((SECONDS - started)) s"
client="with an OAuth client file"
if [ ! -f "$build/stage/Corvane/assets/google-oauth-client.json" ]; then
  client="without an OAuth client file (CORVANE_OAUTH_CLIENT_FILE)"
fi
echo "Windows installer: $installer ($(du -h "$installer" | cut -f1), signed by \"$signer\", $client)"
