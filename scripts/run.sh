#!/usr/bin/env bash
# Installs what is needed, builds, and starts Corvane.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
CORVANE_WERROR=OFF bash scripts/build.sh
exec build/stage/Corvane/Corvane "$@"
