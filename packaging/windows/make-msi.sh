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

# wixl always writes 1033 (English) as the summary's language, whatever the package
# names: set it to German, as the product is. msibuild -s rewrites subject, author,
# template and package code together, so the first two and the last are handed back
# as wixl wrote them.
summary=$(msiinfo suminfo "$output.part")
summary_value() { sed -n "s/^$1: //p" <<<"$summary"; }
template=$(summary_value Template)
[[ $template == *";1033" ]] || { echo "make-msi: unexpected template '$template'" >&2; exit 1; }
msibuild "$output.part" -s "$(summary_value Subject)" "$(summary_value Author)" \
  "${template%;1033};1031" "$(summary_value 'Revision number (UUID)')"
[ "$(msiinfo suminfo "$output.part" | sed -n 's/^Template: //p')" = "${template%;1033};1031" ] ||
  { echo "make-msi: the installer's language is not German" >&2; exit 1; }
mv "$output.part" "$output"
