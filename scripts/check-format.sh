#!/usr/bin/env bash
# Fails when a tracked C++ source is not formatted as .clang-format says.
# Configured headers (*.h.in) are templates and are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
