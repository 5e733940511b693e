#!/usr/bin/env bash
# Checks the Debian package the way it ships: lintian first, then the programs
# unpacked from it into a temporary folder, run through the launcher against
# the local Google emulator with fresh user folders.
# Usage: scripts/check-package.sh [corvane_<version>_<arch>.deb]
#   (without an argument the package is built first with scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

deb="${1:-}"
if [ -z "$deb" ]; then
  bash scripts/package.sh
  deb="$(ls build-package/package/corvane_*.deb)"
  # The package built here pins its maker as the update signer.
  maker="$(sed -n 's/^set(CORVANE_COMPANY_NAME "\(.*\)")$/\1/p' cmake/Distribution.cmake)"
  meta=build-package/src/core/install/generated/core/install/meta.h
  grep -qF "UPDATE_SIGNER = \"$maker\";" "$meta" ||
    { echo "package check failed: the package does not pin \"$maker\" as the update signer" >&2; exit 1; }
fi

trap 'echo "package check failed at line $LINENO" >&2' ERR

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds="$1"
  shift
  local tries=$((seconds * 10))
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

echo "== lintian =="
# The package's own overrides explain what stays; anything else fails.
lintian --fail-on error,warning --display-info "$deb"

scratch="$(mktemp -d)"
pids=()         # the emulator and the tracers, children of this script
traced_pids=()  # the launchers and programs below the tracers
cleanup() {
  # A failed check may leave the programs running; a tracer that is ended
  # first would leave them behind untraced.
  local pid
  for pid in "${traced_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    local alive=0
    for pid in "${traced_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${traced_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT

echo "== unpacked package =="
dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root/opt/corvane"
launcher="$root/CorvaneLauncher/CorvaneLauncher"
program="$root/Corvane/Corvane"
[ -x "$launcher" ] && [ -x "$program" ] || fail "the package lacks the launcher or the program"
[ -f "$root/Corvane/assets/app-icon.png" ] || fail "the package lacks the program's assets"
[ -f "$scratch/root/usr/share/icons/hicolor/256x256/apps/corvane.png" ] || fail "no menu icon"
menu_exec="$(sed -n 's/^Exec=//p' "$scratch/root/usr/share/applications/corvane.desktop")"
[ "$menu_exec" = "/opt/corvane/CorvaneLauncher/CorvaneLauncher" ] ||
  fail "the menu entry starts \"$menu_exec\" instead of the installed launcher"

# The Linux build's emulator when there is one, else the package build's own.
emulator=build/tools/google-emulator/google-emulator
if [ ! -x "$emulator" ]; then
  cmake --build build-package --target google-emulator >/dev/null
  emulator=build-package/tools/google-emulator/google-emulator
fi
"$emulator" --port 0 >"$scratch/emulator.log" 2>&1 &
pids+=($!)
emulator_ready() { grep -q '^google-emulator listening on ' "$scratch/emulator.log"; }
wait_for 10 emulator_ready || fail "the Google emulator did not start: $(cat "$scratch/emulator.log")"
base="$(sed -n 's/^google-emulator listening on //p' "$scratch/emulator.log")"

export HOME="$scratch/home" APPDATA="$scratch/appdata" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export QT_QPA_PLATFORM=offscreen CORVANE_GOOGLE_ENDPOINT="$base"
mkdir -p "$HOME" "$APPDATA/Corvane/tokens" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
app_dir="$APPDATA/Corvane"
photos="$scratch/sources/photos"
mkdir -p "$photos"

# --- Seeding: a signed-in account whose monitoring was on at the last exit ---
account=account-5e2e0001
client_id=246813579-package.apps.googleusercontent.com
redirect=http://127.0.0.1:9/
destination="$(curl -sf -H 'Content-Type: application/json' \
  -d '{"name":"Corvane Backup"}' "$base/__emulator/items" | jq -r .id)"
consent="$(curl -sf -o /dev/null -w '%{redirect_url}' -G "$base/o/oauth2/auth" \
  --data-urlencode response_type=code --data-urlencode "client_id=$client_id" \
  --data-urlencode "redirect_uri=$redirect" \
  --data-urlencode scope=https://www.googleapis.com/auth/drive.file)"
code="$(sed -n 's/.*[?&]code=\([^&]*\).*/\1/p' <<<"$consent")"
[ -n "$code" ] || fail "the emulator's consent gave no code: $consent"
answer="$(curl -sf "$base/token" --data-urlencode grant_type=authorization_code \
  --data "code=$code" --data-urlencode "client_id=$client_id" \
  --data-urlencode client_secret=package-secret --data-urlencode "redirect_uri=$redirect")"
refresh_token="$(jq -r .refresh_token <<<"$answer")"
access_token="$(jq -r .access_token <<<"$answer")"
[ -n "$refresh_token" ] && [ "$refresh_token" != null ] || fail "the emulator gave no refresh token"
[ -n "$access_token" ] && [ "$access_token" != null ] || fail "the emulator gave no access token"
expiry="$(date -u -d "+$(jq -r .expires_in <<<"$answer") seconds" +%Y-%m-%dT%H:%M:%SZ)"
# The plain token form, as a sign-in leaves it.
jq -n --arg refresh "$refresh_token" --arg access "$access_token" --arg expiry "$expiry" \
  --arg client "$client_id" --arg uri "$base/token" '{
  type: "authorized_user", token: $access, expiry: $expiry, refresh_token: $refresh,
  token_uri: $uri, client_id: $client,
  client_secret: "package-secret", scopes: ["https://www.googleapis.com/auth/drive.file"]
}' >"$app_dir/tokens/$account.json"
# The first successful start also turns on sign-in start.
jq -n --arg account "$account" --arg photos "$photos" --arg destination "$destination" '{
  accounts: [{id: $account, label: "user@example.com",
              source_folders: [{path: $photos, drive_path: "Photos", drive_name: "Photos"}],
              drive_folder_id: $destination, drive_folder_name: "Corvane Backup"}],
  active_account_id: $account, monitoring_enabled: true,
  continuous_sync_defaults_applied: false
}' >"$app_dir/settings.json"

# --- One run: the launcher, traced so that the program's file opens and the
# exit codes of both can be read afterwards ---
run=0
start_traced() {
  run=$((run + 1))
  trace="$scratch/trace-$run.log"
  strace -f -q --seccomp-bpf -e trace=openat,open -o "$trace" "$@" \
    >"$scratch/run-$run.log" 2>&1 &
  tracer=$!
  pids+=("$tracer")
  has_children() { pgrep -P "$1" >/dev/null; }
  wait_for 10 has_children "$tracer" || fail "the launcher did not start"
  launcher_pid="$(pgrep -P "$tracer")"
  traced_pids+=("$launcher_pid")
  wait_for 10 has_children "$launcher_pid" || fail "the launcher started no program"
  program_pid="$(pgrep -P "$launcher_pid")"
  traced_pids+=("$program_pid")
}
completed_starts() {
  local count
  count="$(grep -c "] Monitoring preparation completed\." "$app_dir/activity.log" 2>/dev/null || true)"
  echo "${count:-0}"
}
starts_reach() { [ "$(completed_starts)" -ge "$1" ]; }
# The id of the item called $1 directly inside the folder $2.
item_id() {
  curl -sf "$base/__emulator/state" |
    jq -r --arg name "$1" --arg parent "$2" \
      '[.items[] | select(.name == $name and .parents == [$parent])] | if length == 1 then .[0].id else "" end'
}
uploaded() {
  local id
  id="$(item_id "$1" "$photos_folder")"
  [ -n "$id" ] && [ "$(curl -sf "$base/__emulator/items/$id/content")" = "$2" ]
}
# The end of the session: SIGTERM to both programs; each must end with 0.
end_session() {
  kill -TERM "$program_pid" "$launcher_pid"
  local status=0
  wait "$tracer" || status=$?
  [ "$status" -eq 0 ] || fail "the launcher ended with $status: $(cat "$scratch/run-$run.log")"
  # strace pads the process id to a fixed width.
  grep -Eq "^$program_pid +\+\+\+ exited with 0 \+\+\+" "$trace" ||
    fail "the program did not end with 0: $(grep -E "^$program_pid +(\+\+\+|---)" "$trace")"
}

echo "== first start: the launcher with --quiet, as sign-in start would =="
start_traced "$launcher" --quiet
wait_for 30 starts_reach 1 || fail "monitoring did not resume: $(cat "$app_dir/activity.log")"
photos_folder="$(item_id Photos "$destination")"
[ -n "$photos_folder" ] || fail "no Photos folder below the destination"
echo "first version" >"$photos/beach.txt"
wait_for 30 uploaded beach.txt "first version" || fail "beach.txt was not uploaded"

# The assets come from beside the program, never from the source tree.
grep -q "\"$root/Corvane/assets/app-icon.png\"" "$trace" ||
  fail "the program did not read its icon from beside itself"
! grep -q "\"$PWD/assets/" "$trace" || fail "the program read assets from the source tree"

# Sign-in start names the unpacked launcher, not the program.
entry="$XDG_CONFIG_HOME/autostart/Corvane.desktop"
registered="$(sed -n 's/^Exec=//p' "$entry" 2>/dev/null || true)"
[ "$registered" = "$launcher --quiet" ] ||
  fail "sign-in start registered \"$registered\" instead of the launcher"
end_session
echo "uploaded, sign-in start registered, both ended with 0"

echo "== second start: the registered sign-in start command =="
read -r -a registered_command <<<"$registered"
start_traced "${registered_command[@]}"
wait_for 30 starts_reach 2 || fail "monitoring did not resume again: $(cat "$app_dir/activity.log")"
echo "second version" >"$photos/beach.txt"
wait_for 30 uploaded beach.txt "second version" || fail "the change to beach.txt was not uploaded"
end_session
echo "resumed, uploaded the change, both ended with 0"

# The packaged build has no developer fallback for the OAuth client file:
# adding an account without assets/google-oauth-client.json must show the
# "Google setup missing" box, not the developer's file dialog. The program
# runs on its own X display and session bus, and the button is pressed and
# the box read through the accessibility bus, as a screen reader would.
check_missing_oauth_client() {
  local client="$root/Corvane/assets/google-oauth-client.json"
  # A distribution's package carries the file; this run needs it gone.
  if [ -e "$client" ]; then
    echo "removing the package's OAuth client file from the unpacked copy"
    rm -f "$client"
  fi
  [ ! -e "$client" ] || fail "the unpacked assets still hold $client"
  unset CORVANE_DEV_OAUTH_CLIENT_FILE

  # The box names the maker, its website and its support address, which the
  # package's control fields carry too.
  local maintainer homepage company email website expected
  maintainer="$(dpkg-deb -f "$deb" Maintainer)"
  homepage="$(dpkg-deb -f "$deb" Homepage)"
  company="${maintainer% <*}"
  email="${maintainer##*<}"
  email="${email%>}"
  website="${homepage%/*}"
  expected="This $company installer is missing its bundled Google sign-in file. Please reinstall from $website or contact $email."

  local own_pids=${#pids[@]} ui="$scratch/ui"
  mkdir -p "$ui/home" "$ui/appdata" "$ui/config" "$ui/data"
  mkdir -m 700 "$ui/runtime"
  # Xvfb picks a free display itself, so parallel checks do not collide.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$ui/display" >"$ui/xvfb.log" 2>&1 &
  pids+=($!)
  display_ready() { [ -s "$ui/display" ]; }
  wait_for 10 display_ready || fail "Xvfb did not start: $(cat "$ui/xvfb.log")"
  local display
  display=":$(head -n 1 "$ui/display")"
  dbus-daemon --session --nofork --print-address=3 3>"$ui/bus" >"$ui/dbus.log" 2>&1 &
  pids+=($!)
  bus_ready() { [ -s "$ui/bus" ]; }
  wait_for 10 bus_ready || fail "the session bus did not start: $(cat "$ui/dbus.log")"
  local bus
  bus="$(head -n 1 "$ui/bus")"
  local -a ui_env=(HOME="$ui/home" APPDATA="$ui/appdata" XDG_RUNTIME_DIR="$ui/runtime"
    XDG_CONFIG_HOME="$ui/config" XDG_DATA_HOME="$ui/data" DISPLAY="$display"
    DBUS_SESSION_BUS_ADDRESS="$bus")
  # The accessibility bus's socket goes below the run's own runtime folder.
  env "${ui_env[@]}" /usr/libexec/at-spi-bus-launcher --launch-immediately >"$ui/atspi.log" 2>&1 &
  pids+=($!)

  local started=$SECONDS
  env "${ui_env[@]}" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    "$program" >"$ui/program.log" 2>&1 &
  local ui_program=$!
  traced_pids+=("$ui_program")
  local texts
  texts="$(env "${ui_env[@]}" /usr/bin/python3 scripts/ui_press_button.py "$ui_program" \
    "Add Google account" "Google setup missing" 30)" ||
    fail "no \"Google setup missing\" box after \"Add Google account\": $(cat "$ui/program.log")"
  grep -qxF "$expected" <<<"$texts" ||
    fail "the \"Google setup missing\" box says \"$texts\" instead of \"$expected\""

  kill -TERM "$ui_program"
  local status=0
  wait "$ui_program" || status=$?
  traced_pids=("${traced_pids[@]:0:${#traced_pids[@]}-1}")
  [ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$ui/program.log")"
  # The at-spi launcher ends its bus (and the registry with it), then the
  # session bus and the display go.
  local pid
  for pid in "${pids[@]:own_pids}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:own_pids}"; do wait "$pid" 2>/dev/null || true; done
  pids=("${pids[@]:0:own_pids}")
  echo "the box appeared with the reinstall text and closed; the program ended with 0 ($((SECONDS - started)) s)"
}
echo "== missing OAuth client file =="
check_missing_oauth_client

echo "Package check passed."
