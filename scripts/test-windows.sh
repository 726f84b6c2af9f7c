#!/usr/bin/env bash
# The Windows test stage: cross-compiles the whole program and its tests with mingw-w64
# against a Qt built for Windows (scripts/windows-qt.sh) and runs the tests under Wine,
# the UI tests on Qt's offscreen platform (those that need real windows on the windows
# platform on a virtual X display), with a real Windows 7-Zip console as tools/7zr.exe.
# Then it makes the portable zip and the installer (scripts/windows-package.sh), unpacks
# the zip into a fresh Wine prefix and starts kestrova.exe there on a virtual X display
# with Qt's windows platform: the first-run settings dialog must appear. The installer
# goes into another fresh prefix over an older version of itself (msiexec /i /qn); the
# program its Start-menu entry names must show the same dialog, and msiexec /x must
# leave nothing of it but the user's data. The screenshots are left in the build folder
# (windows-first-run.png, windows-msi-first-run.png).
#
#   scripts/test-windows.sh [build-dir]     (default: build-windows in the clone)
#
# KESTROVA_WINDOWS_SKIP_TESTS=1 builds only the program and checks only the packages.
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
# Nor menu entries on this machine's desktop for the installer's Start-menu entry.
WINEDLLOVERRIDES+=";winemenubuilder.exe="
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
skip_tests=${KESTROVA_WINDOWS_SKIP_TESTS:-0}
if [ "$skip_tests" = 1 ]; then
  nice cmake --build "$build" -j2 --target kestrova >&2
else
  nice cmake --build "$build" -j2 >&2
fi
say "built after $((SECONDS - started)) s"

if [ "$skip_tests" != 1 ]; then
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
else
  say "KESTROVA_WINDOWS_SKIP_TESTS=1: no tests run"
  start_display
fi

# ------------------------------------------------------------------ the packages

mapfile -t packages < <("$repo/scripts/windows-package.sh" "$build" | tail -n 2)
zip_file=${packages[0]:-}
msi_file=${packages[1]:-}
[ -f "$zip_file" ] || { say "no zip"; exit 1; }
[[ $msi_file == *.msi && -f $msi_file ]] || { say "no installer"; exit 1; }

# A fresh prefix with nothing on its search path: each package must bring everything.
unset WINEPATH
fresh_prefix() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine-fresh.XXXXXX")
  export WINEPREFIX
  prefixes+=("$WINEPREFIX")
  say "fresh Wine prefix $WINEPREFIX for $1"
  wineserver -p
  wineboot -i >/dev/null 2>&1
}

# expect_first_run PROGRAM SCREENSHOT: starts the program, waits for the first-run
# settings dialog and takes its picture. The windows platform is Qt's own choice there
# (Wine hands no QT_* variable on, so none set here can change it). A Wine that is still
# settling its fresh prefix can swallow a first start: one more try before red.
expect_first_run() {
  local program=$1 screenshot=$2 shown= attempt windows dialog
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
    say "$program showed no first-run settings dialog"
    exit 1
  fi
  sleep 3  # let it finish painting
  dialog=$(xwininfo -root -tree | awk '/"Einstellungen"/ { print $1; exit }')
  import -window "$dialog" "$screenshot"
  say "first-run settings dialog shown; screenshot $screenshot"
}

fresh_prefix "the zip"
install_dir="$WINEPREFIX/drive_c/Programme"
mkdir -p "$install_dir"
unzip -q "$zip_file" -d "$install_dir"
program=$(find "$install_dir" -maxdepth 2 -name kestrova.exe | head -n 1)
[ -n "$program" ] || { say "no kestrova.exe in the zip"; exit 1; }
[ -f "$(dirname "$program")/Lizenzen/LGPL-3.txt" ] || { say "the zip has no licence texts"; exit 1; }
expect_first_run "$program" "$build/windows-first-run.png"
say "zip done after $((SECONDS - started)) s"

# ------------------------------------------------------------------ the installer

# installed_entries: "name|version|publisher" of every entry in the installed-programs
# list that names Kestrova.
installed_entries() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | awk '
      /^HKEY_/ { if (name ~ /Kestrova/) print name "|" version "|" publisher
                 name = version = publisher = ""; next }
      $1 == "DisplayName" { name = $3 } $1 == "DisplayVersion" { version = $3 }
      $1 == "Publisher" { publisher = $3 }
      END { if (name ~ /Kestrova/) print name "|" version "|" publisher }'
}
msiexec_quiet() {  # msiexec_quiet /i|/x FILE
  wine msiexec "$1" "$(winepath -w "$2")" /qn </dev/null >/dev/null 2>&1 ||
    { say "msiexec $1 $(basename "$2") failed"; exit 1; }
}

fresh_prefix "the installer"
version=${msi_file##*/Kestrova-}
version=${version%%-windows-x64.msi}
# An older installer of the same program, from the same files: the new one must take
# its place.
old_msi="$build/package/Kestrova-0.0.1-windows-x64.msi"
"$repo/packaging/windows/make-msi.sh" "$build/package/Kestrova-$version" 0.0.1 "$old_msi"
msiexec_quiet /i "$old_msi"
[ "$(installed_entries)" = "Kestrova|0.0.1|Kestrova" ] ||
  { say "the older installer made no entry: $(installed_entries)"; exit 1; }
msiexec_quiet /i "$msi_file"
entries=$(installed_entries)
[ "$entries" = "Kestrova|$version|Kestrova" ] ||
  { say "installed programs after the upgrade: '$entries', not one Kestrova $version"; exit 1; }

user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
installed="$user_dir/AppData/Local/Programs/Kestrova"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrova.lnk"
[ -f "$shortcut" ] || { say "no Start-menu entry $shortcut"; exit 1; }
# The entry's target as the link names it (its local base path), and its icon.
target=$(strings -a "$shortcut" | grep -m 1 -iE '^[a-z]:\\.*\\kestrova\.exe$' || true)
[ -n "$target" ] || { say "the Start-menu entry names no kestrova.exe"; exit 1; }
program=$(winepath -u "$target")
[ "$(realpath "$program")" = "$(realpath "$installed/kestrova.exe")" ] ||
  { say "the Start-menu entry names $target, not the installed program"; exit 1; }
strings -a -el "$shortcut" | grep -qi 'kestrova\.ico' ||
  { say "the Start-menu entry has no icon"; exit 1; }
[ -f "$installed/Lizenzen/LGPL-3.txt" ] || { say "the installer brought no licence texts"; exit 1; }
expect_first_run "$program" "$build/windows-msi-first-run.png"

# The user's data, as a start and a first session leave it: the data folder, an
# archive and a working folder.
appdata="$user_dir/AppData/Roaming/Kestrova"
[ -d "$appdata" ] || { say "the installed program made no data folder"; exit 1; }
user_data="$WINEPREFIX/drive_c/Daten"
mkdir -p "$user_data/Kestrova-Daten"
echo "Brief" >"$user_data/Kestrova-Daten/brief.txt"
echo "7z" >"$user_data/Kestrova.7z"
echo "{}" >"$appdata/config.json"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p
msiexec_quiet /x "$msi_file"
[ ! -e "$installed" ] || { say "uninstalling left $installed: $(ls -A "$installed")"; exit 1; }
[ ! -e "$shortcut" ] || { say "uninstalling left the Start-menu entry"; exit 1; }
[ -z "$(installed_entries)" ] || { say "uninstalling left the entry: $(installed_entries)"; exit 1; }
for kept in "$appdata/config.json" "$user_data/Kestrova.7z" "$user_data/Kestrova-Daten/brief.txt"; do
  [ -f "$kept" ] || { say "uninstalling removed the user's $kept"; exit 1; }
done
say "installer: upgrade, start from the Start-menu entry and removal done"
say "done in $((SECONDS - started)) s"
