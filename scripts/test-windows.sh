#!/usr/bin/env bash
# The Windows test stage: cross-compiles the storage core and its tests with mingw-w64
# and runs them under Wine, with a real Windows 7-Zip console as tools/7zr.exe.
#
#   scripts/test-windows.sh [build-dir]     (default: build-windows in the clone)
#
# Every run uses a Wine prefix of its own and ends every Wine process it started, also
# when it fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${KESTROVA_WINDOWS_BUILD_DIR:-$repo/build-windows}}
started=$SECONDS

say() { printf 'test-windows: %s\n' "$*" >&2; }

seven_zip=$("$repo/scripts/windows-deps.sh" | tail -n 1)
[ -f "$seven_zip" ] || { say "no Windows 7-Zip console"; exit 1; }

export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only: keep Wine off any display the caller may have.
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
export WINEPREFIX

cleanup() {
  local status=$?
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "new Wine prefix $WINEPREFIX"
# One server for the whole run, started first (a second -p fails while one runs);
# otherwise every test process starts its own.
wineserver -p
wineboot -i >/dev/null 2>&1

# nlohmann-json alone on the include path: the host's /usr/include breaks mingw.
json_include="$build/json-include"
mkdir -p "$json_include"
ln -sfn /usr/include/nlohmann "$json_include/nlohmann"

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVA_BUILD_UI=OFF -DKESTROVA_BUILD_BENCH=OFF \
  -DKESTROVA_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DKESTROVA_JSON_INCLUDE_DIR="$json_include" >&2
mkdir -p "$build/bin/tools"
cmp -s "$seven_zip" "$build/bin/tools/7zr.exe" || cp "$seven_zip" "$build/bin/tools/7zr.exe"
cmake --build "$build" -j2 >&2

say "running the tests under $(wine --version 2>/dev/null || echo Wine)"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
say "done in $((SECONDS - started)) s"
