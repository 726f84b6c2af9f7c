#!/usr/bin/env bash
# The Windows test stage: cross-compiles the whole program and its tests with mingw-w64
# against a Qt built for Windows (scripts/windows-qt.sh) and runs the tests under Wine,
# the UI tests on Qt's offscreen platform (those that need real windows on the windows
# platform on a virtual X display), with a real Windows 7-Zip console as tools/7zr.exe.
# Then it makes the portable zip (scripts/windows-package.sh), unpacks
# it into a fresh Wine prefix and starts kestrova.exe there on a virtual X display with
# Qt's windows platform: the first-run settings dialog must appear. Its screenshot is
# left in the build folder (windows-first-run.png).
#
#   scripts/test-windows.sh [build-dir]     (default: build-windows in the clone)
#
# Every run uses Wine prefixes of its own and ends every Wine process it started, also
# when it fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${KESTROVA_WINDOWS_BUILD_DIR:-$repo/build-windows}}
CACHE_ROOT="${KESTROVA_CACHE_DIR:-/var/cache/kestrova}"
started=$SECONDS

say() { printf 'test-windows: %s\n' "$*" >&2; }
. "$repo/scripts/windows-common.sh"

seven_zip=$("$repo/scripts/windows-deps.sh" | tail -n 1)
[ -f "$seven_zip" ] || { say "no Windows 7-Zip console"; exit 1; }
qt_prefix=$("$repo/scripts/windows-qt.sh" | tail -n 1)
[ -f "$qt_prefix/.complete" ] || { say "no Qt for Windows"; exit 1; }
# The virtual display and its screenshot; zip for the package.
install_missing_packages xvfb xauth x11-utils imagemagick zip unzip
say "dependencies ready after $((SECONDS - started)) s"

export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The offscreen tests need no display; the windows platform gets its own later.
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
export WINEPREFIX
prefixes=("$WINEPREFIX")
xvfb_pid=

cleanup() {
  local status=$? prefix
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
    rm -rf "$prefix"
  done
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display of its own: Xvfb picks a free number itself (-displayfd), so a server left by
# anything else on this machine can never be mistaken for ours. A Wine server started
# before it has its desktop without a display: it is started anew after this.
start_display() {
  local display_file
  display_file=$(mktemp "${TMPDIR:-/tmp}/kestrova-display.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.2; done
  [ -s "$display_file" ] || { say "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n 1 "$display_file")"
  rm -f "$display_file"
  xdpyinfo >/dev/null 2>&1 || { say "Xvfb did not answer on $DISPLAY"; exit 1; }
}

say "new Wine prefix $WINEPREFIX"
# One server for the whole run, started first (a second -p fails while one runs);
# otherwise every test process starts its own.
wineserver -p
wineboot -i >/dev/null 2>&1

# Qt's DLLs (which find their plugins beside themselves) and the compiler's runtime
# DLLs for every test program (test discovery runs them while building, too).
to_windows() { printf 'Z:%s' "${1//\//\\}"; }
runtime_dirs=("$qt_prefix/bin" "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
  "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")")
WINEPATH=
for dir in "${runtime_dirs[@]}"; do WINEPATH+="${WINEPATH:+;}$(to_windows "$dir")"; done
export WINEPATH

# A build folder made with another toolchain (the storage-only one) cannot be reused.
toolchain="$repo/cmake/mingw-w64-qt.cmake"
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_TOOLCHAIN_FILE:[A-Z]*=$toolchain" "$build/CMakeCache.txt"; then
  say "$build was made with another toolchain: starting it afresh"
  rm -rf "$build"
fi
mkdir -p "$build"

# nlohmann-json alone on the include path: the host's /usr/include breaks mingw.
json_include="$build/json-include"
mkdir -p "$json_include"
ln -sfn /usr/include/nlohmann "$json_include/nlohmann"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKESTROVA_QT_PREFIX="$qt_prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVA_BUILD_UI=ON -DKESTROVA_BUILD_BENCH=OFF \
  -DKESTROVA_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DKESTROVA_JSON_INCLUDE_DIR="$json_include" "${launcher[@]}" >&2
mkdir -p "$build/bin/tools"
cmp -s "$seven_zip" "$build/bin/tools/7zr.exe" || cp "$seven_zip" "$build/bin/tools/7zr.exe"
nice cmake --build "$build" -j2 >&2
say "built after $((SECONDS - started)) s"

say "running the tests under $(wine --version 2>/dev/null || echo Wine)"
# Under load Wine now and then fails to start a test program at all (no output, gone in a
# few ms): a failed test gets one more run, and only one that fails twice turns the stage
# red. ctest prints both runs.
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 \
  --repeat until-pass:2 -LE windows-platform
say "offscreen tests done after $((SECONDS - started)) s"

# The tests that need real windows (a session end sent to the main window's handle): on
# the display, with the Wine server started anew so that its desktop has one. A first
# program outside ctest starts Wine's own background processes; started by a test they
# would hold its output open and ctest would wait for them to the timeout.
start_display
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure --timeout 600 --no-tests=error -L windows-platform
say "tests on the windows platform done after $((SECONDS - started)) s"

# ------------------------------------------------------------------ the portable zip

zip_file=$("$repo/scripts/windows-package.sh" "$build" | tail -n 1)
[ -f "$zip_file" ] || { say "no zip"; exit 1; }

# A fresh prefix with nothing on its search path: the zip must bring everything.
unset WINEPATH
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine-fresh.XXXXXX")
export WINEPREFIX
prefixes+=("$WINEPREFIX")
say "fresh Wine prefix $WINEPREFIX for the zip"
wineserver -p
wineboot -i >/dev/null 2>&1
install_dir="$WINEPREFIX/drive_c/Programme"
mkdir -p "$install_dir"
unzip -q "$zip_file" -d "$install_dir"
program=$(find "$install_dir" -maxdepth 2 -name kestrova.exe | head -n 1)
[ -n "$program" ] || { say "no kestrova.exe in the zip"; exit 1; }

# The windows platform is Qt's own choice there (Wine hands no QT_* variable on, so none
# set here can change it). A Wine that is still settling its fresh prefix can swallow a
# first start: one more try before red.
shown=
for attempt in 1 2; do
  wine "$program" >"$build/kestrova-start.log" 2>&1 &
  for _ in $(seq 120); do
    # Read whole: under pipefail, grep -q leaving early would fail the pipe.
    windows=$(xwininfo -root -tree 2>/dev/null || true)
    if grep -q '"Einstellungen"' <<<"$windows"; then shown=1; break; fi
    sleep 1
  done
  [ -n "$shown" ] && break
  say "attempt $attempt: no first-run dialog; windows on $DISPLAY:"
  xwininfo -root -tree 2>/dev/null | grep -v "has no name" | head -n 20 >&2 || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p
done
if [ -z "$shown" ]; then
  cat "$build/kestrova-start.log" >&2
  say "kestrova.exe from the zip showed no first-run settings dialog"
  exit 1
fi
sleep 3  # let it finish painting
dialog=$(xwininfo -root -tree | awk '/"Einstellungen"/ { print $1; exit }')
import -window "$dialog" "$build/windows-first-run.png"
say "first-run settings dialog shown; screenshot $build/windows-first-run.png"
say "done in $((SECONDS - started)) s"
