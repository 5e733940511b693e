#!/usr/bin/env bash
# Installs what is needed, builds the two programs and the Google emulator
# (nothing else), and starts Corvane. Unless CORVANE_GOOGLE_ENDPOINT is
# already set (or CORVANE_USE_GOOGLE=1), it runs as a demo: a local Google
# emulator is started first and Corvane talks to it, so the program works
# without a Google project, in a profile of its own under build/demo (its
# application data, settings, sign-in start entry and keys; the user's own
# session is not touched). Between runs the demo keeps its profile, the
# emulator's Drive and sign-ins (build/demo/emulator) and its development OAuth
# client (build/dev/google-oauth-client.json, made once with a random secret),
# so a second run resumes where the first one stopped. Remove build/demo to
# start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
# A build folder made earlier (by scripts/build.sh, say) keeps its settings, so
# nothing is built again only because of them.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" >/dev/null
fi
cmake --build build -j "$jobs" --target Corvane CorvaneLauncher google-emulator

app=build/stage/Corvane/Corvane
if [ -n "${CORVANE_GOOGLE_ENDPOINT:-}" ] || [ "${CORVANE_USE_GOOGLE:-0}" = 1 ]; then
  exec "$app" "$@"
fi

dev="$PWD/build/dev"
demo="$PWD/build/demo"
mkdir -p "$dev"
client_file="$dev/google-oauth-client.json"
if [ ! -s "$client_file" ]; then
  secret="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  (
    umask 077
    cat >"$client_file" <<JSON
{"installed": {"client_id": "100000000001-corvane-development.apps.googleusercontent.com",
  "client_secret": "$secret", "project_id": "corvane-development",
  "redirect_uris": ["http://127.0.0.1"]}}
JSON
  )
fi
# The emulator's update manifest is served over HTTPS, as the real one is.
if [ ! -s "$dev/manifest-cert.pem" ]; then
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1" -keyout "$dev/manifest-key.pem" \
      -out "$dev/manifest-cert.pem" 2>/dev/null
  )
fi

# The demo profile: every per-user folder the program writes to.
export APPDATA="$demo/appdata" XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" \
  XDG_CACHE_HOME="$demo/cache"
mkdir -p "$APPDATA" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$demo/emulator"
# A socket path must stay short; a deep checkout keeps the session's own folder.
if [ "${#demo}" -lt 80 ]; then
  export XDG_RUNTIME_DIR="$demo/runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi
echo "Demo profile in $demo (application data in $APPDATA)"

log="$(mktemp)"
build/tools/google-emulator/google-emulator --port 0 --client-file "$client_file" \
  --state-dir "$demo/emulator" --picker-chooser \
  --update-manifest "$dev/manifest-cert.pem" "$dev/manifest-key.pem" >"$log" 2>&1 &
emulator=$!
stop_emulator() {
  kill "$emulator" 2>/dev/null || true
  wait "$emulator" 2>/dev/null || true  # it saves its state as it ends
  rm -f "$log"
}
trap stop_emulator EXIT
base=""
for _ in $(seq 1 100); do
  base="$(sed -n 's/^google-emulator listening on //p' "$log")"
  [ -n "$base" ] && break
  kill -0 "$emulator" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "The Google emulator did not start:" >&2
  cat "$log" >&2
  exit 1
fi
manifest="$(sed -n 's/^google-emulator update manifest at //p' "$log")"
echo "Google emulator at $base"
# The emulator accepts any Picker key; a real distribution builds its own in.
CORVANE_GOOGLE_ENDPOINT="$base" CORVANE_DEV_OAUTH_CLIENT_FILE="$client_file" \
  CORVANE_DEV_PICKER_API_KEY="development-key" CORVANE_UPDATE_MANIFEST_URL="$manifest" \
  CORVANE_CA_FILE="$dev/manifest-cert.pem" "$app" "$@"
