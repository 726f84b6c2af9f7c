#!/usr/bin/env bash
# Builds the Windows installer from a folder as the portable zip holds it (every file
# below it is installed, in the same layout), with wixl from msitools.
#
#   packaging/windows/make-msi.sh FOLDER VERSION OUTPUT.msi
#
# VERSION is major.minor.patch; the test stage builds an older one from the same files
# to check the upgrade in place.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
folder=$(cd "$1" && pwd)
version=$2
output=$(realpath -m "$3")
[ -f "$folder/kestrova.exe" ] || { echo "make-msi: no kestrova.exe in $folder" >&2; exit 1; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-msi: bad version '$version'" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One component per file, named after its path; sorted so that the same files give the
# same installer tables.
(cd "$folder" && find . -type f | LC_ALL=C sort) |
  wixl-heat --prefix ./ --directory-ref INSTALLDIR --component-group ProgramFiles \
    --var var.SourceDir --win64 >"$work/files.wxs"
# wixl takes sources relative to where it runs, not absolute ones.
(cd "$folder" && wixl --arch x64 -D Version="$version" -D SourceDir=. -D Win64=yes \
  -o "$output.part" "$here/kestrova.wxs" "$work/files.wxs")
mv "$output.part" "$output"
