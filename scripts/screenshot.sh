#!/usr/bin/env bash
# Starts Corvane under a virtual X display, against the local Google emulator
# and with fresh user folders each time, and saves PNGs of its main window:
#   docs/screenshot.png           stopped, a signed-in account with two mappings
#   docs/screenshot-preparing.png a monitoring start held up by a slow Drive
#   docs/screenshot-running.png   monitoring running
#   docs/screenshot-signed-out.png the account saved but signed out, so its
#                                 Drive and mapping buttons are disabled
#   docs/screenshot-retrying.png  monitoring running while every upload fails
#   docs/screenshot-queue.png     the upload queue window over a queue with
#                                 failures, drawn by its benchmark
#   docs/screenshot-drive.png     the emulator's web view of the Drive folder
#                                 that the running shot uploaded into, as
#                                 "Open in Drive" shows it (headless Chromium)
#   docs/screenshot-1366x768.png  at its first size on a 1366x768 screen
#   docs/screenshot-2x.png        at its first size on a 1920x1080 screen at
#                                 twice the scale (QT_SCALE_FACTOR=2)
# Usage: scripts/screenshot.sh [build-folder]   (default: build)
# KEEP_SCRATCH=1 keeps the scratch folder (settings, activity logs) for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$build/stage/Corvane/Corvane"
emulator_program="$build/tools/google-emulator/google-emulator"
for needed in "$program" "$emulator_program"; do
  if [ ! -x "$needed" ]; then
    echo "No program at $needed; build first (scripts/build.sh)." >&2
    exit 1
  fi
done
mkdir -p docs

scratch="$(mktemp -d /tmp/corvane-demo.XXXXXX)"
emulator=""
cleanup() {
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT

# The automatic update check reaches the emulator's manifest, which offers the
# running version, so no picture shows an update error.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$scratch/manifest-key.pem" \
  -out "$scratch/manifest-cert.pem" 2>/dev/null
"$emulator_program" --port 0 --email ada@example.com --name Ada \
  --update-manifest "$scratch/manifest-cert.pem" "$scratch/manifest-key.pem" \
  >"$scratch/emulator.log" 2>&1 &
emulator=$!
base=""
for _ in $(seq 1 100); do
  base="$(sed -n 's/^google-emulator listening on //p' "$scratch/emulator.log")"
  [ -n "$base" ] && break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "The Google emulator did not start:" >&2
  cat "$scratch/emulator.log" >&2
  exit 1
fi
manifest="$(sed -n 's/^google-emulator update manifest at //p' "$scratch/emulator.log")"
update_check=(CORVANE_UPDATE_MANIFEST_URL="$manifest" CORVANE_CA_FILE="$scratch/manifest-cert.pem")

# Sign in the way the browser and the program would, once for all pictures.
client_id="246813579-demo.apps.googleusercontent.com"
redirect="http://127.0.0.1:9/"
scope="https://www.googleapis.com/auth/drive.file"
location="$(curl -s -o /dev/null -w '%{redirect_url}' -G "$base/o/oauth2/auth" \
  --data-urlencode response_type=code --data-urlencode "client_id=$client_id" \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode "scope=$scope")"
code="$(sed -n 's/.*[?&]code=\([^&]*\).*/\1/p' <<<"$location")"
token_answer="$(curl -sf "$base/token" --data-urlencode grant_type=authorization_code \
  --data-urlencode "code=$(printf '%b' "${code//%/\\x}")" --data-urlencode "client_id=$client_id" \
  --data-urlencode client_secret=demo-secret --data-urlencode "redirect_uri=$redirect")"
refresh_token="$(jq -r .refresh_token <<<"$token_answer")"
access_token="$(jq -r .access_token <<<"$token_answer")"
expiry="$(date -u -d "+$(jq -r .expires_in <<<"$token_answer") seconds" +%Y-%m-%dT%H:%M:%SZ)"
destination_id="$(curl -sf "$base/__emulator/items" -H 'Content-Type: application/json' \
  -d '{"name":"Laptop backup"}' | jq -r .id)"

home="$scratch/home/ada"
mkdir -p "$home/Pictures/Holidays" "$home/Documents"
echo "beach" >"$home/Pictures/Holidays/beach.txt"
echo "notes" >"$home/Documents/notes.txt"

# profile NAME MONITORING(true/false) TOKEN(yes/no): a fresh profile's settings and sign-in
profile() {
  local name="$1" monitoring="$2" token="$3"
  local appdata="$scratch/appdata-$name"
  rm -rf "$appdata" "$scratch/runtime"
  mkdir -p "$appdata/Corvane/tokens" "$scratch/home"
  mkdir -m 700 "$scratch/runtime"
  cat >"$appdata/Corvane/settings.json" <<JSON
{
  "accounts": [
    {
      "id": "account-5f3a9c21",
      "label": "ada@example.com",
      "source_folders": [
        {"path": "$home/Pictures/Holidays", "drive_path": "Photos/Holidays", "drive_name": "Holidays"},
        {"path": "$home/Documents", "drive_path": "Documents", "drive_name": "Documents"}
      ],
      "drive_folder_id": "$destination_id",
      "drive_folder_name": "Laptop backup"
    }
  ],
  "active_account_id": "account-5f3a9c21",
  "monitoring_enabled": $monitoring,
  "continuous_sync_defaults_applied": true
}
JSON
  if [ "$token" = yes ]; then
    jq -n --arg refresh "$refresh_token" --arg uri "$base/token" --arg id "$client_id" \
      --arg scope "$scope" --arg token "$access_token" --arg expiry "$expiry" \
      '{type: "authorized_user", token: $token, refresh_token: $refresh, token_uri: $uri,
        client_id: $id, client_secret: "demo-secret", scopes: [$scope], expiry: $expiry}' \
      >"$appdata/Corvane/tokens/account-5f3a9c21.json"
  fi
}

# shot NAME MONITORING(true/false) TOKEN(yes/no) WAIT-SECONDS [SCREEN SCALE]
# Without a screen size the window is made taller than its first size on a
# large screen, so one picture holds the whole page; with one, the picture
# shows the window at its first size on that screen.
shot() {
  local name="$1" monitoring="$2" token="$3" wait_seconds="$4"
  local screen="${5:-1920x1400}" scale="${6:-1}" whole=yes
  [ -z "${5:-}" ] || whole=no
  local appdata="$scratch/appdata-$name"
  profile "$name" "$monitoring" "$token"
  env APPDATA="$appdata" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    CORVANE_GOOGLE_ENDPOINT="$base" "${update_check[@]}" QT_QPA_PLATFORM=xcb \
    QT_SCALE_FACTOR="$scale" xvfb-run --auto-servernum --server-args="-screen 0 ${screen}x24" \
    "$scratch/capture.sh" "$program" "docs/$name.png" "$wait_seconds" "$whole"
  echo "Saved docs/$name.png"
}

# The inner script runs on the virtual display.
cat >"$scratch/capture.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
program="$1"; output="$2"; wait_seconds="$3"; whole="$4"
"$program" >/dev/null 2>&1 &
pid=$!
window=""
for _ in $(seq 1 50); do
  window="$(xwininfo -root -tree 2>/dev/null | grep -F '"Corvane | Palisor"' | awk '{print $1}' | head -n 1 || true)"
  [ -n "$window" ] && break
  sleep 0.2
done
if [ -z "$window" ]; then
  echo "The main window did not appear." >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
[ "$whole" = no ] || xdotool windowsize "$window" 1280 1240
sleep "$wait_seconds"  # the first paint, status refresh and monitoring start
import -window "$window" "$output"
kill -TERM "$pid"
wait "$pid" || true
INNER
chmod +x "$scratch/capture.sh"

# A demo sync (the program monitoring, off screen, until Documents is in
# Drive), then the emulator's page of that Drive folder, as "Open in Drive"
# shows it.
drive_shot() {
  local chromium documents_id="" pid flags=()
  chromium="$(command -v chromium || command -v chromium-browser || true)"
  if [ -z "$chromium" ]; then
    echo "No chromium installed: docs/screenshot-drive.png not made." >&2
    return
  fi
  profile drive-sync true yes
  env APPDATA="$scratch/appdata-drive-sync" HOME="$scratch/home" \
    XDG_RUNTIME_DIR="$scratch/runtime" CORVANE_GOOGLE_ENDPOINT="$base" "${update_check[@]}" \
    QT_QPA_PLATFORM=offscreen "$program" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    documents_id="$(curl -sf "$base/__emulator/state" | jq -r --arg top "$destination_id" '
      [.items[] | select(.name == "Documents" and .parents == [$top])][0].id as $folder
      | if $folder != null and any(.items[]; .name == "notes.txt" and .parents == [$folder])
        then $folder else empty end')"
    [ -n "$documents_id" ] && break
    sleep 0.2
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  if [ -z "$documents_id" ]; then
    echo "The demo sync uploaded nothing into Documents; no docs/screenshot-drive.png." >&2
    return 1
  fi
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  "$chromium" --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$scratch/chromium" \
    --hide-scrollbars --window-size=900,240 "${flags[@]}" \
    --screenshot="$PWD/docs/screenshot-drive.png" "$base/drive/folders/$documents_id" \
    >/dev/null 2>&1
  echo "Saved docs/screenshot-drive.png"
}

control() {
  curl -sf -X "$1" "$base/__emulator/$2" -H 'Content-Type: application/json' ${3:+-d "$3"} >/dev/null
}

shot screenshot false yes 1.5
shot screenshot-signed-out false no 1.5
shot screenshot-running true yes 7
shot screenshot-1366x768 false yes 1.5 1366x768 1
shot screenshot-2x false yes 1.5 1920x1080 2
# Every Drive listing stalls, so the start stays in its preparing stage.
control POST faults '{"method":"GET","path":"/drive/v3/files","count":50,"delay_ms":6000,"status":0}'
shot screenshot-preparing true yes 2.5
control DELETE faults
# Every upload fails, so the queued files wait for their retries.
control POST faults '{"method":"*","path":"/upload","count":100000,"status":503}'
shot screenshot-retrying true yes 8
control DELETE faults
if [ -x "$build/bench/upload_queue_window_bench" ]; then
  QT_QPA_PLATFORM=offscreen "$build/bench/upload_queue_window_bench" 3000 \
    --screenshot docs/screenshot-queue.png >/dev/null
  echo "Saved docs/screenshot-queue.png"
fi
drive_shot
