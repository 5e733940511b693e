#!/usr/bin/env bash
# Installs what is needed, builds, and starts Corvane. Unless
# CORVANE_GOOGLE_ENDPOINT is already set (or CORVANE_USE_GOOGLE=1), a local
# Google emulator is started first and Corvane talks to it, so the program
# works without a Google project: a development OAuth client file is written
# to build/dev/google-oauth-client.json (a new secret each run), the emulator
# accepts only that client, and CORVANE_DEV_OAUTH_CLIENT_FILE points the program
# at it, so "Add Google account" signs in without asking for a client file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
CORVANE_WERROR=OFF bash scripts/build.sh

app=build/stage/Corvane/Corvane
if [ -n "${CORVANE_GOOGLE_ENDPOINT:-}" ] || [ "${CORVANE_USE_GOOGLE:-0}" = 1 ]; then
  exec "$app" "$@"
fi

client_file="$PWD/build/dev/google-oauth-client.json"
mkdir -p "$(dirname "$client_file")"
secret="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
(
  umask 077
  cat >"$client_file" <<JSON
{"installed": {"client_id": "100000000001-corvane-development.apps.googleusercontent.com",
  "client_secret": "$secret", "project_id": "corvane-development",
  "redirect_uris": ["http://127.0.0.1"]}}
JSON
)

log="$(mktemp)"
build/tools/google-emulator/google-emulator --port 0 --client-file "$client_file" >"$log" 2>&1 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  base="$(sed -n 's/^google-emulator listening on //p' "$log")"
  [ -n "$base" ] && break
  sleep 0.1
done
if [ -z "${base:-}" ]; then
  echo "The Google emulator did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo "Google emulator at $base"
CORVANE_GOOGLE_ENDPOINT="$base" CORVANE_DEV_OAUTH_CLIENT_FILE="$client_file" "$app" "$@"
