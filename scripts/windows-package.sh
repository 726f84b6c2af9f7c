#!/usr/bin/env bash
# Makes the portable zip and the installer for Windows users from a Windows build folder
# (as scripts/test-windows.sh leaves it): dist/Kestrova-<version>-windows-x64.zip with one
# folder Kestrova-<version>/ holding kestrova.exe, the Qt and compiler DLLs it loads,
# Qt's windows platform and jpeg/ico image plugins, qt.conf, translations/, assets/,
# tools/7zr.exe, LIESMICH.txt and Lizenzen/; and dist/Kestrova-<version>-windows-x64.msi,
# which installs the same files (packaging/windows/make-msi.sh). Prints the zip's path,
# then the installer's (the last two lines of standard output).
#
#   scripts/windows-package.sh [build-dir]     (default: build-windows in the clone)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${KESTROVA_WINDOWS_BUILD_DIR:-$repo/build-windows}}
build=$(cd "$build" && pwd)
dist=${KESTROVA_DIST_DIR:-$repo/dist}
triplet=x86_64-w64-mingw32

say() { printf 'windows-package: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }
. "$repo/scripts/windows-common.sh"
# wixl builds the installer, msitools (msiinfo, msibuild) sets its summary's language.
install_missing_packages zip wixl msitools

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || fail "$build is no build folder"
version=$(cache_value CMAKE_PROJECT_VERSION)
qt_prefix=$(cache_value KESTROVA_QT_PREFIX)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
[ -f "$qt_prefix/bin/Qt6Core.dll" ] || fail "no Qt for Windows at '$qt_prefix'"
for file in kestrova.exe tools/7zr.exe translations/qtbase_de.qm assets/app_icon.ico; do
  [ -f "$build/bin/$file" ] || fail "$build/bin/$file is missing: build first"
done

name="Kestrova-$version"
stage="$build/package/$name"
rm -rf "$build/package"
mkdir -p "$stage/platforms" "$stage/imageformats" "$stage/tools" "$stage/translations"

cp "$build/bin/kestrova.exe" "$stage/"
cp -r "$build/bin/assets" "$stage/"
cp "$build/bin/tools/7zr.exe" "$stage/tools/"
cp "$build/bin/translations/qtbase_de.qm" "$stage/translations/"
# Fusion is built into Qt6Widgets: no style plugin. gif is not among the pictures.
cp "$qt_prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt_prefix/plugins/imageformats/qjpeg.dll" "$qt_prefix/plugins/imageformats/qico.dll" \
  "$stage/imageformats/"

# Every DLL the program and its plugins import that is not part of Windows: Qt's and
# the compiler's runtime, followed to the end.
search=("$qt_prefix/bin"
  "$(dirname "$($triplet-g++-posix -print-file-name=libstdc++-6.dll)")"
  "$(dirname "$($triplet-g++-posix -print-file-name=libwinpthread-1.dll)")")
imports() { "$triplet-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
pending=("$stage/kestrova.exe" "$stage/platforms/qwindows.dll" "$stage"/imageformats/*.dll)
while [ "${#pending[@]}" -gt 0 ]; do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r dll; do
    [ -f "$stage/$dll" ] && continue
    for dir in "${search[@]}"; do
      if [ -f "$dir/$dll" ]; then
        cp "$dir/$dll" "$stage/"
        pending+=("$stage/$dll")
        break
      fi
    done
  done < <(imports "$file")
done
for dll in Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libstdc++-6.dll; do
  [ -f "$stage/$dll" ] || fail "$dll was not found among the imports"
done
# Debug information is of no use to users and doubles the size.
find "$stage" -name '*.dll' -o -name '*.exe' | xargs "$triplet-strip" --strip-unneeded

# Plugins and translations beside the program, never in a Qt elsewhere on the machine.
printf '[Paths]\nPrefix = .\nPlugins = .\nTranslations = translations\n' >"$stage/qt.conf"

# ------------------------------------------------------------------ licences
# Everything shipped travels with its licence: the Debian copyright file of the package
# it comes from (for the cross-built Qt, that of Debian's qt6-base, its source), and the
# licence texts those files point to in /usr/share/common-licenses. LIESMICH.txt names
# the Debian source packages. A shipped library of unknown origin stops the package.
licences="$stage/Lizenzen"
mkdir -p "$licences"
declare -A version_of=() copyright_of=() files_of=()   # by source package
qt_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools)
component() {  # component SOURCE VERSION COPYRIGHT-FILE SHIPPED-FILE
  version_of[$1]=$2
  copyright_of[$1]=$3
  files_of[$1]+="${files_of[$1]:+, }${4//\//\\}"   # Windows' separators
}
origin() {  # origin SHIPPED-FILE FILE-IT-WAS-COPIED-FROM
  local shipped=$1 from package source version
  from=$(realpath -s -m "$2")
  case "$from" in
    "$qt_prefix"/*)
      component qt6-base "$qt_version" /usr/share/doc/libqt6core6/copyright "$shipped"
      return ;;
  esac
  package=$(dpkg -S "$from" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
  [ -n "$package" ] || fail "no Debian package holds $from ($shipped): its licence is unknown"
  read -r source version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package")
  [ -f "/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
  component "$source" "$version" "/usr/share/doc/$package/copyright" "$shipped"
}
for file in "$stage"/*.dll "$stage"/platforms/*.dll "$stage"/imageformats/*.dll; do
  shipped=${file#"$stage"/}
  case "$shipped" in
    */*) origin "$shipped" "$qt_prefix/plugins/$shipped"; continue ;;
  esac
  found=
  for dir in "${search[@]}"; do
    if [ -f "$dir/$shipped" ]; then origin "$shipped" "$dir/$shipped"; found=1; break; fi
  done
  [ -n "$found" ] || fail "$shipped came from none of ${search[*]}"
done
origin translations/qtbase_de.qm "$(cache_value KESTROVA_QTBASE_DE_QM)"
# tools/7zr.exe is built from Debian's 7zip source by scripts/windows-deps.sh.
component 7zip "$(dpkg-query -W -f='${source:Version}' 7zip)" /usr/share/doc/7zip/copyright \
  tools/7zr.exe

sources_text=
for source in $(printf '%s\n' "${!version_of[@]}" | LC_ALL=C sort); do
  cp "${copyright_of[$source]}" "$licences/$source.txt"
  sources_text+="  ${files_of[$source]}"$'\n'
  sources_text+="    Lizenz: Lizenzen\\$source.txt"$'\n'
  sources_text+="    Quelltext: Debian-Quellpaket $source, Version ${version_of[$source]}"$'\n'
done
# GPL 3 always: the LGPL 3 and the GCC runtime exception build on it.
for text in GPL-3 LGPL-3 $(cat "$licences"/*.txt |
    grep -oE '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' |
    sed 's|.*/||' | LC_ALL=C sort -u); do
  if [ -f "/usr/share/common-licenses/$text" ]; then
    cp -L "/usr/share/common-licenses/$text" "$licences/$text.txt"
  fi
done

# ------------------------------------------------------------------ LIESMICH.txt
SOURCES=$sources_text VERSION=$version python3 - \
  "$repo/packaging/windows/LIESMICH.txt.in" "$stage/LIESMICH.txt" <<'PY'
import os, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = text.replace("@VERSION@", os.environ["VERSION"])
text = text.replace("@SOURCES@\n", os.environ["SOURCES"])
open(sys.argv[2], "w", encoding="utf-8", newline="\r\n").write(text)   # Notepad's line ends
PY
for file in "$licences"/*.txt; do sed -i 's/\r*$/\r/' "$file"; done

mkdir -p "$dist"
zip_file="$dist/$name-windows-x64.zip"
rm -f "$zip_file"
(cd "$build/package" && TZ=UTC zip -q -r -9 -X "$zip_file" "$name")
say "$zip_file: $(du -h "$zip_file" | cut -f1)"

msi_file="$dist/$name-windows-x64.msi"
"$repo/packaging/windows/make-msi.sh" "$stage" "$version" "$msi_file"
say "$msi_file: $(du -h "$msi_file" | cut -f1)"
printf '%s\n' "$zip_file" "$msi_file"
