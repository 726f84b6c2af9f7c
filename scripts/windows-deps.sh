#!/usr/bin/env bash
# What the Windows test stage needs on a Debian machine: the mingw-w64 cross compiler and
# its zlib, Wine, and a real Windows 7-Zip console built from Debian's own 7zip source package.
# Prints the path of that 7-Zip console (the last line of standard output); everything
# else goes to standard error.
#
# The built console is cached outside the clone, keyed by the source version, so a
# second run on the same machine only looks it up.
set -euo pipefail

CACHE_ROOT="${KESTROVA_CACHE_DIR:-/var/cache/kestrova}"
# The standalone 7z-only console (7zr.exe): all the program needs, and half the build
# of the full console.
BUNDLE=Alone7z
# zlib for Windows (its CRC-32), linked into the programs statically.
PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 7zip dpkg-dev make)

say() { printf 'windows-deps: %s\n' "$*" >&2; }

. "$(dirname "${BASH_SOURCE[0]}")/windows-common.sh"

build_windows_7zip() {
  local installed_version work version exe output
  installed_version=$(dpkg-query -W -f='${source:Version}' 7zip)
  if [ -f "$CACHE_ROOT/7zr/for-$installed_version" ]; then
    version=$(cat "$CACHE_ROOT/7zr/for-$installed_version")
    if [ -f "$CACHE_ROOT/7zr/$version/$BUNDLE/7zr.exe" ]; then
      printf '%s\n' "$CACHE_ROOT/7zr/$version/$BUNDLE/7zr.exe"
      return 0
    fi
  fi

  use_private_source_index "$CACHE_ROOT/apt"

  # The source of the installed Linux 7-Zip when the index still has it, else the newest.
  if apt-cache showsrc 7zip 2>/dev/null | grep -qx "Version: $installed_version"; then
    version=$installed_version
  else
    version=$(apt-cache showsrc 7zip | awk '$1 == "Version:" { print $2 }' |
      sort -V | tail -n 1)
  fi
  [ -n "$version" ] || { say "no 7zip source package found"; exit 1; }
  output="$CACHE_ROOT/7zr/$version/$BUNDLE/7zr.exe"
  if [ ! -f "$output" ]; then
    work="$CACHE_ROOT/7zr/build-$version"
    rm -rf "$work"
    mkdir -p "$work"
    say "fetching and building 7zip $version for Windows (a few minutes)"
    (cd "$work" && apt-get source -q "7zip=$version" >&2)
    local tree
    tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name '7zip-*' | head -n 1)
    [ -n "$tree" ] || { say "apt-get source left no source tree"; exit 1; }
    make -C "$tree/CPP/7zip/Bundles/$BUNDLE" -f makefile.gcc -j2 IS_MINGW=1 IS_X64=1 \
      DISABLE_RAR=1 CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
      RC=x86_64-w64-mingw32-windres >"$work/build.log" 2>&1 ||
      { tail -n 40 "$work/build.log" >&2; say "7-Zip build failed"; exit 1; }
    exe=$(find "$tree/CPP/7zip/Bundles/$BUNDLE" -name '7zr.exe' -type f | head -n 1)
    [ -n "$exe" ] || { say "the build made no 7zr.exe"; exit 1; }
    mkdir -p "$(dirname "$output")"
    cp "$exe" "$output.part"
    mv "$output.part" "$output"
    rm -rf "$work"
  fi
  # Remember which source serves the installed version, so warm runs need no network.
  printf '%s\n' "$version" >"$CACHE_ROOT/7zr/for-$installed_version"
  printf '%s\n' "$output"
}

install_missing_packages "${PACKAGES[@]}"
prepare_cache_root
mkdir -p "$CACHE_ROOT/7zr"
# One build at a time on this machine; a second run waits and then finds the cache.
exec 9>"$CACHE_ROOT/7zr/.lock"
flock 9
build_windows_7zip
