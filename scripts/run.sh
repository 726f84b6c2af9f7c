#!/usr/bin/env bash
# Builds the program and starts it on this desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target kestrova

# The program keeps its password in the desktop's Secret Service keyring: say exactly
# what is missing instead of letting the first start fail.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "Kestrova needs a D-Bus session (DBUS_SESSION_BUS_ADDRESS is not set)." >&2
  echo "Start it from a desktop session, or run: dbus-run-session -- $0" >&2
  exit 1
fi
names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.ListActivatableNames 2>/dev/null || true)
names+=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.ListNames 2>/dev/null || true)
if ! grep -q "'org.freedesktop.secrets'" <<<"$names"; then
  echo "Kestrova needs a Secret Service keyring (org.freedesktop.secrets) in this desktop session," >&2
  echo "and none is running or can be started." >&2
  echo "Install one (for example: sudo apt-get install gnome-keyring) and log in again," >&2
  echo "or start it in this session: gnome-keyring-daemon --start --components=secrets" >&2
  exit 1
fi

exec "$build/bin/kestrova"
