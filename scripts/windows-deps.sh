#!/usr/bin/env bash
# What the Windows test stage needs on a Debian machine: the mingw-w64 cross compiler,
# Wine, and a real Windows 7-Zip console built from Debian's own 7zip source package.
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
PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 7zip dpkg-dev make)

say() { printf 'windows-deps: %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing_packages() {
  local missing=() package
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$' ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends)
  if ! as_root "${install[@]}" "${missing[@]}" >&2; then
    as_root apt-get update -q >&2
    as_root "${install[@]}" "${missing[@]}" >&2
  fi
}

# deb-src entries for the machine's own Debian release, derived from its enabled "deb"
# entries (one-line and deb822 forms), so no mirror is named here.
write_source_entries() {
  local target_dir=$1 codename source_list source_parts file
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { say "cannot tell the Debian release (VERSION_CODENAME)"; exit 1; }
  eval "$(apt-config shell source_list Dir::Etc::SourceList/f source_parts Dir::Etc::SourceParts/d)"

  : >"$target_dir/sources.list"
  for file in "$source_list" "$source_parts"*.list; do
    [ -f "$file" ] || continue
    awk -v release="$codename" '
      $1 == "deb" {
        # deb [options] uri suite components...
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite == release || index(suite, release "-") == 1) {
          sub(/^deb/, "deb-src"); print
        }
      }' "$file" >>"$target_dir/sources.list"
  done

  local n=0
  for file in "$source_parts"*.sources; do
    [ -f "$file" ] || continue
    n=$((n + 1))
    awk -v release="$codename" '
      function flush() {
        if (nlines > 0 && has_deb && enabled && kept_suites != "") {
          for (j = 1; j <= nlines; j++) {
            if (lines[j] ~ /^Types:/) print "Types: deb-src"
            else if (lines[j] ~ /^Suites:/) print "Suites:" kept_suites
            else print lines[j]
          }
          print ""
        }
        nlines = 0; has_deb = 0; enabled = 1; kept_suites = ""
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      {
        lines[++nlines] = $0
        if ($1 == "Types:") { for (k = 2; k <= NF; k++) if ($k == "deb") has_deb = 1 }
        if ($1 == "Enabled:" && tolower($2) == "no") enabled = 0
        if ($1 == "Suites:") {
          for (k = 2; k <= NF; k++)
            if ($k == release || index($k, release "-") == 1) kept_suites = kept_suites " " $k
        }
      }
      END { flush() }' "$file" >"$target_dir/sources.list.d/derived-$n.sources"
  done

  if ! grep -qs . "$target_dir/sources.list" "$target_dir"/sources.list.d/*.sources; then
    say "no deb entry for $codename in the machine's apt sources"
    exit 1
  fi
}

build_windows_7zip() {
  local installed_version apt_dir work version exe output
  installed_version=$(dpkg-query -W -f='${source:Version}' 7zip)
  if [ -f "$CACHE_ROOT/7zr/for-$installed_version" ]; then
    version=$(cat "$CACHE_ROOT/7zr/for-$installed_version")
    if [ -f "$CACHE_ROOT/7zr/$version/$BUNDLE/7zr.exe" ]; then
      printf '%s\n' "$CACHE_ROOT/7zr/$version/$BUNDLE/7zr.exe"
      return 0
    fi
  fi

  apt_dir="$CACHE_ROOT/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  write_source_entries "$apt_dir"
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
  export APT_CONFIG="$apt_dir/apt.conf"
  say "reading the source index"
  apt-get update -q >&2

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

install_missing_packages
if [ ! -w "$CACHE_ROOT" ] && [ ! -e "$CACHE_ROOT" ]; then
  as_root mkdir -p "$CACHE_ROOT"
  as_root chown "$(id -u):$(id -g)" "$CACHE_ROOT"
fi
mkdir -p "$CACHE_ROOT/7zr"
# One build at a time on this machine; a second run waits and then finds the cache.
exec 9>"$CACHE_ROOT/7zr/.lock"
flock 9
build_windows_7zip
