#!/bin/sh
# Runs the given command inside a private D-Bus session whose Secret Service is a fresh,
# unlocked gnome-keyring, with a temporary HOME (and XDG folders) of its own, so that
# the user's real keyring is never touched and parallel sessions never share items.
# The command's exit status is passed on.
#
#   scripts/with-keyring.sh ctest --test-dir build --output-on-failure
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 command [argument...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is missing (packages dbus, gnome-keyring, libglib2.0-bin)" >&2
        exit 2
    fi
done

session_home=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-keyring.XXXXXX")
cleanup() { rm -rf "$session_home"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$session_home/runtime" "$session_home/config" "$session_home/data" \
    "$session_home/cache"

status=0
env HOME="$session_home" \
    XDG_RUNTIME_DIR="$session_home/runtime" \
    XDG_CONFIG_HOME="$session_home/config" \
    XDG_DATA_HOME="$session_home/data" \
    XDG_CACHE_HOME="$session_home/cache" \
    KESTROVA_KEYRING_SESSION=1 \
    dbus-run-session -- sh -c '
        # A password on stdin (here the empty one) makes and unlocks the login
        # keyring; with no input at all no keyring exists and every store fails.
        echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 2
        # Without waiting, an early client can D-Bus-activate a second daemon.
        gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 2
        "$@"
    ' with-keyring "$@" || status=$?
exit "$status"
