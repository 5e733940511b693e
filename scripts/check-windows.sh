#!/usr/bin/env bash
# Checks the Windows product the way a user's PC runs it, under Wine: in a
# fresh Wine prefix (a clean Windows: no search path to the SDK, so the run
# folder must carry every DLL), a seeded profile with one signed-in account
# whose token is protected by the Windows user's data protection, the
# launcher started with --quiet as sign-in start does, the real Windows
# platform plugin on a private X display, and the local Google emulator.
# The program must restore the account, resume monitoring, upload a new and a
# changed file, write its activity log, register sign-in start, and end with
# the session without the launcher starting it again.
# With --installer, the signed installer then installs silently into the same
# prefix, the installed program runs once the same way, then takes this very
# installer as an update from a local HTTPS server (download, digest, pinned
# signer, exit 23, and the hand-over that starts it once the program and the
# launcher have ended), and the silent uninstall must remove the program but
# keep the user's data folder.
# Usage: scripts/check-windows.sh [--installer <Corvane-Setup-{version}.exe>]
# Needs scripts/build.sh --windows (and so the Linux build for the emulator).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "Windows check failed: $*" >&2
  exit 1
}
trap 'echo "Windows check failed at line $LINENO" >&2' ERR

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds="$1"
  shift
  local tries=$((seconds * 5))
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

installer=""
if [ "${1:-}" = "--installer" ]; then
  installer="$(realpath "${2:?--installer needs the installer file}")"
  [ -f "$installer" ] || fail "no installer $installer (run: bash scripts/windows-installer.sh)"
fi
run_folder="$PWD/build-windows/stage"
[ -f "$run_folder/CorvaneLauncher/CorvaneLauncher.exe" ] && [ -f "$run_folder/Corvane/Corvane.exe" ] ||
  fail "no Corvane.exe and CorvaneLauncher.exe below $run_folder (run: bash scripts/build.sh --windows)"
protect_tool="$PWD/build-windows/tests/windows/protect_file.exe"
end_session_tool="$PWD/build-windows/tests/windows/end_session.exe"
stand_in_tool="$PWD/build-windows/tests/windows/powershell_stand_in.exe"
trust_tool="$PWD/build-windows/tests/windows/trust_certificate.exe"
for tool in "$protect_tool" "$end_session_tool" "$stand_in_tool" "$trust_tool"; do
  [ -f "$tool" ] || fail "no $tool (run: bash scripts/build.sh --windows)"
done
emulator="$PWD/build/tools/google-emulator/google-emulator"
[ -x "$emulator" ] || fail "no Google emulator at $emulator (run: bash scripts/build.sh)"
for tool in wine wineboot wineserver winepath Xvfb jq curl xdotool openssl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run: bash scripts/install-deps.sh)"
done

# A clean Windows: Wine's own search path only, and a prefix made anew. It
# takes the place of the Windows tests' prefix (some 700 MB each), which
# scripts/test.sh makes again when it is missing.
unset WINEPATH
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
export WINEPREFIX="$PWD/build-windows/wineprefix"

scratch="$(mktemp -d)"
pids=()
cleanup() {
  # Whatever still runs in this check's prefix ends with it.
  timeout 20 wineserver -k 2>/dev/null || true
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The prefix is made anew by every run; KEEP_SCRATCH keeps both for a look.
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch" "$WINEPREFIX"
}
trap cleanup EXIT

# The private X display of the Windows platform plugin, there before the
# prefix starts: Wine's desktop takes the display it starts with.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
display_ready() { [ -s "$scratch/display" ]; }
wait_for 10 display_ready || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
export DISPLAY=":$(head -n 1 "$scratch/display")"

started=$SECONDS
timeout 20 wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
timeout 120 wineboot -i >/dev/null 2>&1 || fail "wineboot could not make the Wine prefix $WINEPREFIX"
timeout 60 wineserver -w || true
echo "Wine prefix ready ($((SECONDS - started)) s)"

# The Windows user's folders, as Windows and as Linux paths.
windows_value() { timeout 60 wine cmd /c "echo %$1%" | tr -d '\r'; }
appdata_windows="$(windows_value APPDATA)"
appdata="$(timeout 60 winepath -u "$appdata_windows" | tr -d '\r')"
[ -d "$appdata" ] || fail "the Windows APPDATA folder $appdata_windows ($appdata) does not exist"
app_dir="$appdata/Corvane"
photos_windows='C:\Corvane check\Fotos März'
photos="$WINEPREFIX/drive_c/Corvane check/Fotos März"

# --- The Google emulator, with the account's sign-in done as a browser would ---
"$emulator" --port 0 >"$scratch/emulator.log" 2>&1 &
pids+=($!)
emulator_ready() { grep -q '^google-emulator listening on ' "$scratch/emulator.log"; }
wait_for 10 emulator_ready || fail "the Google emulator did not start: $(cat "$scratch/emulator.log")"
base="$(sed -n 's/^google-emulator listening on //p' "$scratch/emulator.log")"
export CORVANE_GOOGLE_ENDPOINT="$base"

account=account-3a7e0023
client_id=357913579-windows.apps.googleusercontent.com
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
  --data-urlencode client_secret=windows-secret --data-urlencode "redirect_uri=$redirect")"
refresh_token="$(jq -r .refresh_token <<<"$answer")"
access_token="$(jq -r .access_token <<<"$answer")"
[ -n "$refresh_token" ] && [ "$refresh_token" != null ] || fail "the emulator gave no refresh token"
[ -n "$access_token" ] && [ "$access_token" != null ] || fail "the emulator gave no access token"

# --- The Windows profile: settings with one account, destination and mapping,
# and the token file protected as the Windows program writes it ---
mkdir -p "$app_dir/tokens" "$photos"
echo "old notes" >"$photos/notes.txt"
# Monitoring was on at the last exit.
jq -n --arg account "$account" --arg photos "$photos_windows" --arg destination "$destination" '{
  accounts: [{id: $account, label: "user@example.com",
              source_folders: [{path: $photos, drive_path: "Fotos März", drive_name: "Fotos März"}],
              drive_folder_id: $destination, drive_folder_name: "Corvane Backup"}],
  active_account_id: $account, monitoring_enabled: true,
  continuous_sync_defaults_applied: false
}' >"$app_dir/settings.json"
expiry="$(date -u -d "+$(jq -r .expires_in <<<"$answer") seconds" +%Y-%m-%dT%H:%M:%SZ)"
jq -n --arg refresh "$refresh_token" --arg access "$access_token" --arg expiry "$expiry" \
  --arg client "$client_id" --arg uri "$base/token" '{
  type: "authorized_user", token: $access, expiry: $expiry, refresh_token: $refresh,
  token_uri: $uri, client_id: $client,
  client_secret: "windows-secret", scopes: ["https://www.googleapis.com/auth/drive.file"]
}' >"$scratch/token.json"
token_file="$app_dir/tokens/$account.json"
# The check's own tools find the runtime DLLs in the SDK; the product never does.
sdk_bin="$(bash scripts/windows-sdk.sh --print-path 2>/dev/null | head -n 1)/bin"
tool_path="$(winepath -w "$sdk_bin" | tr -d '\r')"
WINEPATH="$tool_path" timeout 60 wine "$protect_tool" \
  "$(winepath -w "$scratch/token.json" | tr -d '\r')" \
  "$(winepath -w "$token_file" | tr -d '\r')" ||
  fail "the token file could not be protected"
# The Windows form: the protection header and the DPAPI scheme (2).
dpapi_header() { [ "$(head -c 9 "$1" | od -An -tx1 | tr -d ' \n')" = "435650524f54310002" ]; }
dpapi_header "$token_file" || fail "the seeded token file is not protected by DPAPI"
! grep -q "$refresh_token" "$token_file" || fail "the seeded token file holds the refresh token in plain"

log="$app_dir/activity.log"
log_count() {
  local count
  count="$(grep -c -F "$1" "$log" 2>/dev/null || true)"
  echo "${count:-0}"
}
count_reaches() { [ "$(log_count "$1")" -ge "$2" ]; }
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

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
photos_folder=""
photos_folder_found() {
  photos_folder="$(item_id "Fotos März" "$destination")"
  [ -n "$photos_folder" ]
}
launcher_job=""
launcher_ended() { ! kill -0 "$launcher_job" 2>/dev/null; }

# One session of the program below the installation folder $1 (which holds
# Corvane\ and CorvaneLauncher\): started, checked and ended. $2 is
# "registers-sign-in-start" when this start is to turn sign-in start on, $3
# "without-google" when the program cannot reach the emulator.
run_product() {
  local launcher="$1/CorvaneLauncher/CorvaneLauncher.exe"
  [ -f "$launcher" ] && [ -f "$1/Corvane/Corvane.exe" ] ||
    fail "no Corvane.exe and CorvaneLauncher.exe below $1"
  local starts_before completions_before restores_before checks_before unpinned_before failures_before
  starts_before="$(log_count "] Application started quietly")"
  completions_before="$(log_count "] Monitoring preparation completed.")"
  restores_before="$(log_count "] Restored Google connection: user@example.com")"
  checks_before="$(log_count "] Automatic update check failed")"
  unpinned_before="$(log_count "The update signer is not pinned")"
  failures_before="$(log_count "] ERROR | Monitoring startup failed")"
  local run_started=$SECONDS existing new_name notes_id registered expected_command ending status
  echo "the launcher with --quiet, as sign-in start starts it"
  timeout 300 wine "$launcher" --quiet >"$scratch/launcher.log" 2>&1 &
  launcher_job=$!
  pids+=("$launcher_job")
  wait_for 90 count_reaches "] Application started quietly" $((starts_before + 1)) ||
    fail "the program did not start: $(cat "$scratch/launcher.log" "$log" 2>/dev/null)"
  wait_for 30 count_reaches "] Restored Google connection: user@example.com" $((restores_before + 1)) ||
    fail "the saved account was not restored: $(cat "$log")"
  if [ "${3:-}" = "without-google" ]; then
    # The automatic update check comes a few seconds after the start; the
    # packaged build pins its signer, so it never says it is not pinned.
    wait_for 60 count_reaches "] Automatic update check failed" $((checks_before + 1)) ||
      fail "the installed program made no update check: $(cat "$log")"
    [ "$(log_count "The update signer is not pinned")" -eq "$unpinned_before" ] ||
      fail "the installed program does not pin its update signer: $(tail -n 5 "$log")"
    # Its monitoring start fails for want of Google and says so in a box,
    # which the end of the session closes.
    wait_for 60 count_reaches "] ERROR | Monitoring startup failed" $((failures_before + 1)) ||
      fail "the installed program's monitoring start did not fail as expected: $(tail -n 5 "$log")"
    echo "started from its folder, account restored, update signer pinned ($((SECONDS - run_started)) s)"
  else
    wait_for 90 count_reaches "] Monitoring preparation completed." $((completions_before + 1)) ||
      fail "monitoring did not resume: $(cat "$log")"
    echo "account restored, monitoring resumed ($((SECONDS - run_started)) s)"

    wait_for 30 photos_folder_found || fail "no folder \"Fotos März\" below the destination"
    # Written before this start (or changed by the last one), then uploaded by its scan.
    existing="$(cat "$photos/notes.txt")"
    wait_for 60 uploaded notes.txt "$existing" || fail "notes.txt (\"$existing\") was not uploaded"
    new_name="Strand $run_started.txt"
    printf 'sand and sea\n' >"$photos/$new_name"
    wait_for 60 uploaded "$new_name" "sand and sea" || fail "the new file $new_name was not uploaded"
    notes_id="$(item_id notes.txt "$photos_folder")"
    printf 'new notes %s\n' "$run_started" >"$photos/notes.txt"
    wait_for 60 uploaded notes.txt "new notes $run_started" || fail "the change to notes.txt was not uploaded"
    [ "$(item_id notes.txt "$photos_folder")" = "$notes_id" ] ||
      fail "the changed notes.txt became another Drive file instead of updating $notes_id"
    echo "uploaded a new file and a changed one"
  fi

  if [ "${2:-}" = "registers-sign-in-start" ]; then
    # The first successful start turns sign-in start on: the launcher beside
    # the program, with --quiet.
    registered="$(timeout 60 wine reg query "$run_key" /v Corvane 2>/dev/null | tr -d '\r' |
      sed -n 's/^ *Corvane *REG_SZ *//p')"
    expected_command="$(winepath -w "$launcher" | tr -d '\r') --quiet"
    case "$registered" in
      "$expected_command" | "\"${expected_command% --quiet}\" --quiet") ;;
      *) fail "sign-in start registered \"$registered\" instead of \"$expected_command\"" ;;
    esac
    # Off again at once: Wine runs it whenever the prefix starts anew.
    timeout 60 wine reg delete "$run_key" /v Corvane /f >/dev/null 2>&1 ||
      fail "the sign-in start value could not be removed"
  fi
  dpapi_header "$token_file" || fail "the token file is no longer protected by DPAPI"

  echo "the end of the session"
  ending=$SECONDS
  # As Windows does at sign-out: every window of the program is asked, then
  # told, and the program must end on its own with 0.
  WINEPATH="$tool_path" timeout 120 wine "$end_session_tool" Corvane.exe 30 >"$scratch/end.log" 2>&1 ||
    fail "the program did not end with the session: $(cat "$scratch/end.log") $(tail -n 5 "$log")"
  wait_for 30 launcher_ended ||
    fail "the launcher did not end after the program's clean exit: $(pgrep -af '\\Corvane(Launcher)?\.exe' || true) $(tail -n 5 "$log")"
  status=0
  wait "$launcher_job" || status=$?
  [ "$status" -eq 0 ] || fail "the launcher ended with $status: $(cat "$scratch/launcher.log")"
  [ "$(log_count "] Application started quietly")" -eq $((starts_before + 1)) ] ||
    fail "the program was started again after its clean exit: $(cat "$log")"
  echo "the program and the launcher ended with the session ($((SECONDS - ending)) s): $(tr -d "\r" <"$scratch/end.log" | tr "\n" " ")"
}

# The installed program below $1 offered this check's installer as version
# 99.0.0 by a manifest on a local HTTPS server: the user asks for updates and
# says yes twice (by keyboard, as the window's own tab order has it), the
# program downloads it, checks its SHA-256 and its pinned signer, ends with 23
# and the launcher with it, and the hand-over then starts the installer.
# Wine's PowerShell runs no script, so the test stand-in plays it: it judges
# the signature by WinVerifyTrust and waits for the two processes as the
# program's scripts ask; the script texts themselves are checked by the tests.
run_update_handover() {
  local launcher="$1/CorvaneLauncher/CorvaneLauncher.exe"
  local signer_cert="${CORVANE_SIGNING_CERT:-$(dirname "$installer")/signing/test-signer.pem}"
  [ -f "$signer_cert" ] || fail "no signer certificate $signer_cert to trust (run: bash scripts/windows-installer.sh)"
  WINEPATH= timeout 60 wine "$stand_in_tool" --install-under-wine ||
    fail "the PowerShell stand-in could not take the place of Wine's"
  local updates="$scratch/updates" setup_name
  setup_name="$(basename "$installer")"
  mkdir -p "$updates"
  cp "$installer" "$updates/$setup_name"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$scratch/https.key" -out "$scratch/https.pem" 2>/dev/null ||
    fail "could not make the local HTTPS server's certificate"
  # As a user's Windows trusts a release's signer and a real website.
  local pem
  for pem in "$signer_cert" "$scratch/https.pem"; do
    timeout 60 wine "$trust_tool" "$(winepath -w "$pem" | tr -d '\r')" ||
      fail "could not make $pem a trusted root"
  done
  python3 tests/windows/https_folder.py "$updates" "$scratch/https.pem" "$scratch/https.key" \
    >"$scratch/https.log" 2>&1 &
  pids+=($!)
  https_ready() { grep -q '^listening on ' "$scratch/https.log"; }
  wait_for 10 https_ready || fail "the local HTTPS server did not start: $(cat "$scratch/https.log")"
  local https_base
  https_base="$(sed -n 's/^listening on //p' "$scratch/https.log")"
  jq -n --arg url "$https_base/$setup_name" --arg sha "$(sha256sum "$installer" | cut -d' ' -f1)" \
    '{version: "99.0.0", installer_url: $url, sha256: $sha}' >"$updates/corvane.json"

  # Monitoring off, so no other box opens meanwhile.
  jq '.monitoring_enabled = false' "$app_dir/settings.json" >"$scratch/settings.json"
  cp "$scratch/settings.json" "$app_dir/settings.json"
  local checks_before launches_before handover_started=$SECONDS window status
  checks_before="$(log_count "] Checking for updates...")"
  launches_before="$(log_count "] Launching installer for update 99.0.0...")"
  echo "the installed program, started from the Start menu entry's launcher"
  CORVANE_UPDATE_MANIFEST_URL="$https_base/corvane.json" \
    timeout 300 wine "$launcher" >"$scratch/launcher.log" 2>&1 &
  launcher_job=$!
  pids+=("$launcher_job")
  main_window() { window="$(xdotool search --onlyvisible --name '^Corvane [|]' 2>/dev/null | head -n 1)"; [ -n "$window" ]; }
  wait_for 90 main_window || fail "the installed program showed no window: $(tail -n 5 "$log")"
  sleep 2
  # "Check for updates" is the window's second stop in its tab order.
  xdotool windowfocus --sync "$window" key Tab key Tab key space ||
    fail "could not type into the window"
  wait_for 20 count_reaches "] Checking for updates..." $((checks_before + 1)) ||
    fail "Tab, Tab and Space did not press Check for updates (has the window's tab order changed?): $(tail -n 5 "$log")"
  asks() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
  answer() {
    wait_for 60 asks "$1" || fail "no \"$1\" question: $(tail -n 5 "$log")"
    sleep 1
    xdotool windowfocus --sync "$(xdotool search --onlyvisible --name "^$1\$" | head -n 1)" key Return ||
      fail "could not answer \"$1\""
  }
  # Its default buttons: Install update, then Yes.
  answer "Update available"
  answer "Install update now[?]"
  wait_for 60 count_reaches "] Launching installer for update 99.0.0..." $((launches_before + 1)) ||
    fail "the program did not hand over to the installer: $(tail -n 5 "$log")"
  wait_for 60 launcher_ended || fail "the launcher did not end after the program's update exit"
  status=0
  wait "$launcher_job" || status=$?
  [ "$status" -eq 0 ] || fail "the launcher ended with $status after the update exit: $(cat "$scratch/launcher.log")"
  grep -q "GET /$setup_name " "$scratch/https.log" || fail "the installer was never downloaded: $(cat "$scratch/https.log")"
  # Started by the hand-over only now: its wizard's window.
  installer_window() { xdotool search --onlyvisible --name "Corvane.*Setup" >/dev/null 2>&1; }
  wait_for 60 installer_window ||
    fail "the installer did not start after the hand-over: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' ' ')"
  echo "downloaded, verified against the pinned signer, exit 23, and the installer started ($((SECONDS - handover_started)) s)"
  # The wizard is left unanswered; its process ends with the prefix's.
  timeout 20 wineserver -k 2>/dev/null || true
}

echo "== the run folder =="
run_product "$run_folder" registers-sign-in-start with-google

if [ -n "$installer" ]; then
  echo "== the installer, silent =="
  local_windows="$(windows_value LOCALAPPDATA)"
  install_dir="$(timeout 60 winepath -u "$local_windows\\Programs\\Corvane" | tr -d '\r')"
  start_menu="$appdata/Microsoft/Windows/Start Menu/Programs/Corvane.lnk"
  uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane'
  status=0
  timeout 120 wine "$installer" /S || status=$?
  [ "$status" -eq 0 ] || fail "the silent install ended with $status"
  [ -f "$install_dir/Corvane/Corvane.exe" ] && [ -f "$install_dir/CorvaneLauncher/CorvaneLauncher.exe" ] ||
    fail "the installer did not put the program into $install_dir"
  [ -f "$install_dir/Corvane/platforms/qwindows.dll" ] && [ -f "$install_dir/Corvane/assets/app-icon.png" ] ||
    fail "the installed program lacks its platform plugin or its assets"
  [ -f "$start_menu" ] || fail "no Start menu entry $start_menu"
  uninstaller="$(timeout 60 wine reg query "$uninstall_key" /v QuietUninstallString 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *QuietUninstallString *REG_SZ *//p')"
  [ -n "$uninstaller" ] || fail "the installer registered no uninstaller under $uninstall_key"
  echo "installed into $local_windows\Programs\Corvane"

  echo "== the installed program =="
  # The packaged program takes a loopback Google endpoint only from a
  # listener of its own Windows user, which Wine cannot name (its server
  # holds every socket), so this run has no Google: it must start from the
  # installed folder, restore the saved account, and end with the session.
  # As on another day: the update check of the run folder's start is forgotten.
  jq 'del(.last_update_check_utc)' "$app_dir/settings.json" >"$scratch/settings.json"
  cp "$scratch/settings.json" "$app_dir/settings.json"
  run_product "$install_dir" - without-google

  echo "== the update hand-over of the installed program =="
  run_update_handover "$install_dir"

  echo "== the installer over the installed program, silent =="
  # What the started wizard would do once answered: install over the
  # existing copy, while the user's data stays as it is.
  data_before_update="$(cd "$app_dir" && find . -type f -not -name activity.log | sort)"
  touch -d '2000-01-01' "$install_dir/Corvane/Corvane.exe"
  status=0
  timeout 120 wine "$installer" /S || status=$?
  [ "$status" -eq 0 ] || fail "the silent install over the installed program ended with $status"
  [ "$(stat -c %Y "$install_dir/Corvane/Corvane.exe")" != "$(date -d 2000-01-01 +%s)" ] ||
    fail "the install over the installed program did not replace Corvane.exe"
  [ -f "$install_dir/CorvaneLauncher/CorvaneLauncher.exe" ] && [ -f "$start_menu" ] ||
    fail "the install over the installed program lost the launcher or the Start menu entry"
  [ "$(cd "$app_dir" && find . -type f -not -name activity.log | sort)" = "$data_before_update" ] ||
    fail "the install over the installed program changed the data folder"
  echo "installed again over it; the data folder is as it was"

  echo "== the uninstaller, silent =="
  data_before="$(cd "$app_dir" && find . -type f | sort)"
  grep -qx './settings.json' <<<"$data_before" && grep -qx "./tokens/$account.json" <<<"$data_before" ||
    fail "the data folder lacks the settings or the token before the uninstall: $data_before"
  [ "${uninstaller% /S}" != "$uninstaller" ] || fail "the quiet uninstall command \"$uninstaller\" lacks /S"
  uninstaller="${uninstaller% /S}"
  uninstaller="$(timeout 60 winepath -u "${uninstaller//\"/}" | tr -d '\r')"
  [ -f "$uninstaller" ] || fail "the registered uninstaller $uninstaller does not exist"
  # The uninstaller copies itself away and runs from there; its end is the
  # end of the prefix's processes.
  timeout 120 wine "$uninstaller" /S || fail "the silent uninstall could not start"
  timeout 120 wineserver -w || true
  gone() { [ ! -e "$install_dir/Corvane" ] && [ ! -e "$install_dir/CorvaneLauncher" ]; }
  wait_for 30 gone || fail "the uninstaller left the program in $install_dir: $(ls -R "$install_dir")"
  [ ! -e "$start_menu" ] || fail "the uninstaller left the Start menu entry"
  ! timeout 60 wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstaller left $uninstall_key"
  data_after="$(cd "$app_dir" && find . -type f | sort)"
  [ "$data_after" = "$data_before" ] ||
    fail "the uninstall changed the data folder: before $data_before, after $data_after"
  dpapi_header "$token_file" || fail "the token file changed in the uninstall"
  echo "uninstalled; the data folder $appdata_windows\Corvane is kept"
fi
echo "Windows check passed ($((SECONDS - started)) s)."
