#!/usr/bin/env bash
# Builds the program and starts it on this desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/deps.sh" --run

# The program keeps its password in the desktop's Secret Service keyring: say exactly
# what is missing before the build, instead of letting the first start fail and lose
# what the user typed there.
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

# A keyring that answers may still be unable to store: without a default collection (a
# fresh gnome-keyring that never had a login keyring) every store fails. A probe item is
# stored and removed again. A fresh keyring makes the desktop ask for a new keyring's
# password here, a locked one for its password: say so, or the terminal seems to hang.
probe_wait=300
echo "Checking the desktop's keyring: a test entry is stored there and removed again."
echo "The desktop may ask in a window of its own to unlock the keyring, or, in a session"
echo "that has none yet, to create a new keyring and choose its password: Kestrova keeps"
echo "its key there. This script waits until that window is answered (at most $((probe_wait / 60)) minutes)."
probe=(kestrova-keyring-probe "$$")
probe_status=0
probe_error=$(printf 'probe' | timeout "$probe_wait" secret-tool store --label="Kestrova probe" \
                "${probe[@]}" 2>&1) || probe_status=$?
if [ "$probe_status" -ne 0 ]; then
  echo "The Secret Service keyring of this session cannot store a secret:" >&2
  if [ "$probe_status" -eq 124 ]; then
    echo "  no answer within $((probe_wait / 60)) minutes: the desktop's keyring window was" \
         "not answered (or was closed)" >&2
  else
    echo "  ${probe_error:-secret-tool store failed}" >&2
  fi
  echo "Kestrova stores its key there. Make sure the keyring has a default collection and is" >&2
  echo "unlocked: in GNOME, open \"Passwords and Keys\" (seahorse), create a keyring, and set it" >&2
  echo "as the default; or log out and in again so that the login keyring is made." >&2
  exit 1
fi
if [ "$(secret-tool lookup "${probe[@]}" 2>/dev/null || true)" != "probe" ]; then
  secret-tool clear "${probe[@]}" 2>/dev/null || true
  echo "The Secret Service keyring of this session stored a secret but did not give it back;" >&2
  echo "Kestrova could not read its key there." >&2
  exit 1
fi
secret-tool clear "${probe[@]}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target kestrova

exec "$build/bin/kestrova"
