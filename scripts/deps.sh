#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, where missing.
#   scripts/deps.sh [--run | --screenshots | --package]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apt-common.sh"

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-translations-l10n libsecret-1-dev libsodium-dev nlohmann-json3-dev zlib1g-dev
  7zip xdg-utils fonts-dejavu-core
  libgtest-dev googletest
  dbus dbus-bin gnome-keyring libglib2.0-bin e2fsprogs
)
# scripts/run.sh checks the desktop's keyring with secret-tool before it builds.
[ "${1:-}" = "--run" ] && packages+=(libsecret-tools)
[ "${1:-}" = "--screenshots" ] && packages+=(xvfb xauth imagemagick)
# The Debian package: dpkg-shlibdeps and file for CPack, the checkers for its contents.
[ "${1:-}" = "--package" ] && packages+=(dpkg-dev file desktop-file-utils appstream lintian)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
