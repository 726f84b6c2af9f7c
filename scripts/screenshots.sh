#!/usr/bin/env bash
# Renders the program's windows to PNG files in docs/screenshots/ (Qt's offscreen
# platform: no display needed). The data folder used is a temporary one.
#   bash scripts/screenshots.sh [OUTPUT_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KESTROVA_BUILD_DIR:-$root/build}"
output="${1:-$root/docs/screenshots}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target ui_screenshots
mkdir -p "$output"
QT_QPA_PLATFORM=offscreen "$build/bin/ui_screenshots" "$output"
