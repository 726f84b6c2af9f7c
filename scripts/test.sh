#!/usr/bin/env bash
# Builds everything and runs every test: the Linux suite (real 7-Zip, a private
# Secret Service keyring, Qt offscreen), the Debian package's check, then the Windows
# stage under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

export QT_QPA_PLATFORM=offscreen
"$root/scripts/with-keyring.sh" ctest --test-dir "$build" --output-on-failure -j2 --timeout 900

# The Debian package, built into dist/, then unpacked into a scratch root and started there.
"$root/scripts/package-deb.sh" "$build"

if [ -x "$root/scripts/test-windows.sh" ] && [ "${KESTROVA_SKIP_WINDOWS:-0}" != 1 ]; then
  "$root/scripts/test-windows.sh"
fi
