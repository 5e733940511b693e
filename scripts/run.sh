#!/usr/bin/env bash
# Installs what is needed, builds, and starts Corvane. Unless
# CORVANE_GOOGLE_ENDPOINT is already set (or CORVANE_USE_GOOGLE=1), a local
# Google emulator is started first and Corvane talks to it, so the program
# works without a Google project.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
CORVANE_WERROR=OFF bash scripts/build.sh

app=build/stage/Corvane/Corvane
if [ -n "${CORVANE_GOOGLE_ENDPOINT:-}" ] || [ "${CORVANE_USE_GOOGLE:-0}" = 1 ]; then
  exec "$app" "$@"
fi

log="$(mktemp)"
build/tools/google-emulator/google-emulator --port 0 >"$log" 2>&1 &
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
CORVANE_GOOGLE_ENDPOINT="$base" "$app" "$@"
