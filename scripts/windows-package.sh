#!/usr/bin/env bash
# Makes the portable zip for Windows users from a Windows build folder (as
# scripts/test-windows.sh leaves it): dist/Kestrova-<version>-windows-x64.zip with one
# folder Kestrova-<version>/ holding kestrova.exe, the Qt and compiler DLLs it loads,
# Qt's windows platform and jpeg/ico image plugins, qt.conf, translations/, assets/,
# tools/7zr.exe and LIESMICH.txt. Prints the zip's path (the last line of standard
# output).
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

sed "s/@VERSION@/$version/" >"$stage/LIESMICH.txt" <<'EOF'
Kestrova @VERSION@ für Windows (64 Bit)
======================================

Kestrova verschlüsselt einen Arbeitsordner zwischen den Sitzungen als
passwortgeschütztes 7z-Archiv.

Starten
  Den Ordner aus dem ZIP an einen Ort Ihrer Wahl entpacken (zum Beispiel in
  "Dokumente") und dort kestrova.exe starten. Eine Installation ist nicht nötig.
  Beim ersten Start fragt Kestrova nach Archiv, Arbeitsordner und Passwort.

Was dazugehört
  Alle Dateien und Unterordner neben kestrova.exe gehören zum Programm: die DLLs,
  platforms, imageformats, translations, assets und tools (7zr.exe, die
  Konsole von 7-Zip, die die Archive schreibt und liest). Nichts davon löschen
  oder verschieben.

Einstellungen und Backups
  liegen in %APPDATA%\Kestrova. Zum Entfernen des Programms genügt es, diesen
  Ordner hier zu löschen; die Einstellungen, die Backups und das Archiv bleiben.

Lizenzen
  Qt (LGPL 3), 7-Zip (LGPL 2.1), Laufzeit von MinGW-w64 (GCC-Laufzeitausnahme).
EOF
sed -i 's/$/\r/' "$stage/LIESMICH.txt"   # Notepad's line ends

mkdir -p "$dist"
zip_file="$dist/$name-windows-x64.zip"
rm -f "$zip_file"
(cd "$build/package" && TZ=UTC zip -q -r -9 -X "$zip_file" "$name")
say "$zip_file: $(du -h "$zip_file" | cut -f1)"
printf '%s\n' "$zip_file"
