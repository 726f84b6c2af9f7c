#!/usr/bin/env bash
# Checks a built kestrova .deb: its contents and control fields, the desktop entry and the
# AppStream metadata through their validators, lintian (no errors), and a start of the
# program unpacked into a scratch root, which must reach its first window and find its
# pictures and the archiver beside itself.
# Usage: packaging/linux/check-deb.sh dist/kestrova_<version>_<arch>.deb
set -euo pipefail
package=$(realpath "$1")
fail() { echo "check-deb: $*" >&2; exit 1; }

scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Contents: program, link in bin/, pictures, archiver link, menu entry, icons, metadata.
listing=$(dpkg-deb -c "$package")
metainfo=usr/share/metainfo/io.github.kestrova.kestrova.metainfo.xml
expected=(
  usr/lib/kestrova/kestrova usr/lib/kestrova/assets/app_icon.ico
  usr/lib/kestrova/assets/logo_panel.jpg
  "usr/bin/kestrova -> ../lib/kestrova/kestrova" "usr/lib/kestrova/tools/7zz -> ../../../bin/7zz"
  usr/share/applications/kestrova.desktop "$metainfo"
  usr/share/icons/hicolor/scalable/apps/kestrova.svg
  usr/share/man/man1/kestrova.1.gz usr/share/doc/kestrova/copyright
)
for size in 16 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/kestrova.png")
done
for entry in "${expected[@]}"; do
  grep -qF -- " ./$entry" <<<"$listing" || fail "the package lacks $entry"
done

# Control fields: the library dependencies come from dpkg-shlibdeps, 7zip is added.
field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = kestrova ] || fail "package name is $(field Package)"
depends=$(field Depends)
for needed in 7zip libc6 libqt6widgets6 libsecret-1-0 libsodium23; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
[ "$(field Recommends)" = "gnome-keyring | keepassxc" ] || fail "Recommends is $(field Recommends)"

dpkg-deb -x "$package" "$scratch/root"
# tools/7zz is a relative link to the 7zip package's /usr/bin/7zz: the scratch root gets
# that program as an installed system has it.
ln -s /usr/bin/7zz "$scratch/root/usr/bin/7zz"
desktop-file-validate --no-hints "$scratch/root/usr/share/applications/kestrova.desktop"
appstreamcli validate --no-net "$scratch/root/$metainfo" >/dev/null \
  || { appstreamcli validate --no-net "$scratch/root/$metainfo"; fail "the metadata does not validate"; }

lintian --fail-on error "$package"

# The hardening the program is built with, read from the packaged binary itself: position-
# independent, relocations read-only and bound at start, stack protector, checked libc calls.
program="$scratch/root/usr/lib/kestrova/kestrova"
header=$(readelf -hW "$program")
dynamic=$(readelf -dW "$program")
segments=$(readelf -lW "$program")
symbols=$(readelf --dyn-syms -W "$program")
grep -qE '^ *Type: +DYN' <<<"$header" || fail "the program is not position-independent"
grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "the program is not marked PIE"
grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" \
  || fail "the program is not linked with -z now"
grep -qE '^ *GNU_RELRO ' <<<"$segments" || fail "the program is not linked with -z relro"
grep -qE ' __stack_chk_fail(@|$)' <<<"$symbols" || fail "the program has no stack protector"
grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" \
  || fail "the program calls no checked libc function (_FORTIFY_SOURCE)"

# The installed program: started through bin/kestrova with a fresh data folder, it builds
# its main window (which reads assets/logo_panel.jpg and fails the start without it),
# takes the instance lock and waits in the first-run settings dialog.
home="$scratch/home"
mkdir -p "$home" && mkdir -m 0700 "$scratch/runtime"
env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$home" APPDATA="$home" \
  XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen \
  "$scratch/root/usr/bin/kestrova" >"$scratch/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 50); do
  [ -e "$home/Kestrova/kestrova.lock" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
  cat "$scratch/out.log" >&2
  fail "the installed program ended at its start"
fi
[ -e "$home/Kestrova/kestrova.lock" ] || fail "the installed program did not take its lock"

# The program looks for its resources beside its resolved executable: check that place.
base=$(dirname "$(readlink "/proc/$pid/exe")")
[ "$base" = "$scratch/root/usr/lib/kestrova" ] || fail "the program runs from $base"
for picture in assets/app_icon.ico assets/logo_panel.jpg; do
  [ -s "$base/$picture" ] || fail "$base/$picture is missing"
done
# Output read whole first: grep -q would stop early and, with pipefail, 7zz's broken pipe
# would count as a failure.
seven_zip_info=$("$base/tools/7zz" i 2>&1 || true)
grep -q "^7-Zip" <<<"$seven_zip_info" || fail "$base/tools/7zz does not run the 7-Zip console"

echo "check-deb: $(basename "$package") is good"
