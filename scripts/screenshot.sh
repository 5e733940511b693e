#!/usr/bin/env bash
# Starts Corvane under a virtual X display with fresh, empty user folders and
# saves a PNG of its main window to docs/screenshot.png.
# Usage: scripts/screenshot.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$build/stage/Corvane/Corvane"
if [ ! -x "$program" ]; then
  echo "No program at $program; build first (scripts/build.sh)." >&2
  exit 1
fi
output="docs/screenshot.png"
mkdir -p docs

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/appdata" "$scratch/home"
mkdir -m 700 "$scratch/runtime"

# A saved account with two mappings, so the picture shows a filled window.
mkdir -p "$scratch/appdata/Corvane"
cat >"$scratch/appdata/Corvane/settings.json" <<JSON
{
  "accounts": [
    {
      "id": "account-5f3a9c21",
      "label": "ada@example.com",
      "source_folders": [
        {"path": "/home/ada/Pictures/Holidays", "drive_path": "Photos/Holidays", "drive_name": "Holidays"},
        {"path": "/home/ada/Documents", "drive_path": "Documents", "drive_name": "Documents"}
      ],
      "drive_folder_id": "folder-demo",
      "drive_folder_name": "Laptop backup"
    }
  ],
  "active_account_id": "account-5f3a9c21",
  "continuous_sync_defaults_applied": true
}
JSON

# The inner script runs on the virtual display.
cat >"$scratch/capture.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
program="$1"; output="$2"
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
sleep 1.5  # let the first paint and the first status refresh land
import -window "$window" "$output"
kill -TERM "$pid"
wait "$pid" || true
INNER
chmod +x "$scratch/capture.sh"

APPDATA="$scratch/appdata" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  QT_QPA_PLATFORM=xcb \
  xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24" \
  "$scratch/capture.sh" "$program" "$output"
echo "Saved $output"
