#!/usr/bin/env bash
# Qt 6 for 64-bit Windows: qtbase (Core, Gui, Widgets, Test; the windows and offscreen
# platforms; jpeg, ico and gif image formats) as DLLs, cross-built with mingw-w64 from
# Debian's own qt6-base source package of the same version as the host Qt, whose moc,
# rcc and uic the Windows build uses. Prints the install prefix (the last line of
# standard output); everything else goes to standard error.
#
# The prefix is cached outside the clone, keyed by the source version. A cold cache is
# seeded from a prebuilt prefix of exactly that version when one lies beside the clone
# (../shared/windows/qt-<version>-x86_64-w64-mingw32-shared.tar.xz with its .sha256, or
# in $KESTROVA_QT_SEED_DIR) and its checksum matches; otherwise Qt is built from source
# (about 35 minutes of two idle cores, 830 MB of memory). KESTROVA_QT_FROM_SOURCE=1
# skips the seed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE_ROOT="${KESTROVA_CACHE_DIR:-/var/cache/kestrova}"
PACKAGES=(g++-mingw-w64-x86-64-posix cmake ninja-build perl dpkg-dev patch xz-utils
  qt6-base-dev qt6-base-dev-tools)
JOBS=${JOBS:-2}

say() { printf 'windows-qt: %s\n' "$*" >&2; }
. "$repo/scripts/windows-common.sh"

install_missing_packages "${PACKAGES[@]}"
prepare_cache_root

# The host tools must be exactly the version that is cross-built.
version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools)
name="qt-$version-x86_64-w64-mingw32-shared"
prefix="$CACHE_ROOT/qt-mingw/$name"

mkdir -p "$CACHE_ROOT/qt-mingw"
# One provider at a time on this machine; a second run waits and then finds the cache.
exec 9>"$CACHE_ROOT/qt-mingw/.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

# ------------------------------------------------------------------ seed

seed_from_prebuilt() {
  local dir tarball expected actual unpack
  for dir in ${KESTROVA_QT_SEED_DIR:+"$KESTROVA_QT_SEED_DIR"} "$repo/../shared/windows"; do
    tarball="$dir/$name.tar.xz"
    [ -f "$tarball" ] && [ -f "$tarball.sha256" ] || continue
    expected=$(awk 'NR == 1 { print $1 }' "$tarball.sha256")
    actual=$(sha256sum "$tarball" | awk '{ print $1 }')
    if [ "$expected" != "$actual" ]; then
      say "$tarball: SHA-256 $actual, want $expected; not used"
      continue
    fi
    say "seeding from $tarball"
    unpack=$(mktemp -d "$CACHE_ROOT/qt-mingw/unpack.XXXXXX")
    if tar -xJf "$tarball" -C "$unpack" && [ -f "$unpack/$name/.complete" ] &&
       [ -f "$unpack/$name/bin/Qt6Widgets.dll" ]; then
      rm -rf "$prefix"
      mv "$unpack/$name" "$prefix"
      rm -rf "$unpack"
      return 0
    fi
    say "$tarball does not hold a complete $name; not used"
    rm -rf "$unpack"
  done
  return 1
}

# ------------------------------------------------------------------ build from source

# Stands in for Qt's src/3rdparty/wintab/wintab.h, which the +dfsg source drops
# (Files-Excluded) though the windows platform plugin includes it for tablet support:
# Wine's LGPL wintab.h with the compatibility macros mingw-w64 has and the original's
# API macro.
write_wintab_shim() {
  cat >"$1" <<'EOF'
#ifndef QT_MINGW_WINTAB_SHIM_H
#define QT_MINGW_WINTAB_SHIM_H
#include <windows.h>
#include <_mingw_dxhelper.h>
#ifndef API
#define API WINAPI
#endif
#include "wine-wintab.h"
#endif
EOF
}

# With direct2d off, the windows platform plugin still refers to the DirectWrite font
# database, which is built only with direct2d: guard it the same way.
patch_without_direct2d() {
  local file=src/plugins/platforms/windows/qwindowsintegration.cpp
  grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$file" && return 0
  patch -p1 >&2 <<'EOF'
--- a/src/plugins/platforms/windows/qwindowsintegration.cpp
+++ b/src/plugins/platforms/windows/qwindowsintegration.cpp
@@ -13,7 +13,7 @@
 #include "qwindowstheme.h"
 #include "qwindowsservices.h"
 #include <QtGui/private/qtgui-config_p.h>
-#if QT_CONFIG(directwrite3)
+#if QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)
 #include <QtGui/private/qwindowsdirectwritefontdatabase_p.h>
 #endif
 #ifndef QT_NO_FREETYPE
@@ -503,7 +503,7 @@
 QPlatformFontDatabase *QWindowsIntegration::fontDatabase() const
 {
     if (!d->m_fontDatabase) {
-#if QT_CONFIG(directwrite3)
+#if QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)
         if (d->m_options & QWindowsIntegration::FontDatabaseDirectWrite)
             d->m_fontDatabase = new QWindowsDirectWriteFontDatabase;
         else
EOF
}

build_from_source() {
  local work="$CACHE_ROOT/qt-mingw/build-$version" tree
  mkdir -p "$work"
  (
    cd "$work"
    # Source through the private source index; the binary package for the wintab
    # headers through the machine's own (downloaded and unpacked, never installed).
    if [ ! -f "qt6-base_$version.dsc" ]; then
      (use_private_source_index "$work/apt" && apt-get source -q --download-only "qt6-base=$version" >&2)
    fi
    tree="$work/src"
    [ -d "$tree" ] || dpkg-source -x "qt6-base_$version.dsc" "$tree" >&2   # with Debian's patches
    if [ ! -f "$tree/src/3rdparty/wintab/wintab.h" ]; then
      rm -rf debs && mkdir -p debs
      (cd debs && { apt-get download -q libwine-dev >&2 ||
                    { apt_get update -q >&2 && apt-get download -q libwine-dev >&2; }; } &&
        dpkg-deb -x libwine-dev_*.deb x)
      mkdir -p "$tree/src/3rdparty/wintab"
      cp debs/x/usr/include/wine/wine/windows/pktdef.h "$tree/src/3rdparty/wintab/pktdef.h"
      cp debs/x/usr/include/wine/wine/windows/wintab.h "$tree/src/3rdparty/wintab/wine-wintab.h"
      write_wintab_shim "$tree/src/3rdparty/wintab/wintab.h"
    fi
    (cd "$tree" && patch_without_direct2d)

    # Host tools from Debian's Qt (its CMake files live under lib/x86_64-linux-gnu),
    # bundled third-party code throughout, the modules the program does not use off.
    if [ ! -f build/build.ninja ]; then
      mkdir -p build
      say "configuring Qt $version for Windows (log: $work/configure.log)"
      (cd build && nice -n 19 "$tree/configure" \
        -prefix "$prefix" -release -shared \
        -qt-host-path /usr \
        -nomake examples -nomake tests \
        -no-opengl -no-dbus -no-icu -no-zstd -no-vulkan -no-direct2d \
        -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz \
        -qt-doubleconversion -qt-libmd4c -qt-libb2 \
        -no-feature-sql -no-feature-network -no-feature-printsupport \
        -no-feature-concurrent -no-feature-xml -no-feature-androiddeployqt \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-compilers.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake) >"$work/configure.log" 2>&1 ||
        { tail -n 40 "$work/configure.log" >&2; say "Qt configure failed"; exit 1; }
    fi
    say "building Qt $version for Windows (log: $work/build.log; about 35 min on 2 idle cores)"
    nice -n 19 cmake --build build --parallel "$JOBS" >"$work/build.log" 2>&1 ||
      { tail -n 40 "$work/build.log" >&2; say "Qt build failed"; exit 1; }
    rm -rf "$prefix"
    cmake --install build >"$work/install.log" 2>&1 ||
      { tail -n 40 "$work/install.log" >&2; say "Qt install failed"; exit 1; }
  )
  touch "$prefix/.complete"
  rm -rf "$work"
}

if [ "${KESTROVA_QT_FROM_SOURCE:-0}" = 1 ] || ! seed_from_prebuilt; then
  build_from_source
fi
[ -f "$prefix/.complete" ] || { say "no complete Qt in $prefix"; exit 1; }
say "Qt for Windows in $prefix"
printf '%s\n' "$prefix"
