# Shared by the scripts that install Debian packages (sourced, not run): commands as
# root, and apt-get that waits while another installer (the desktop's updates, a second
# terminal) holds the package manager's lock, instead of failing at once.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# How long another installer may hold the lock, in seconds.
APT_LOCK_WAIT=600

# apt_get ARGUMENT...: apt-get as root, without questions, its output shown as it comes.
# While another program holds the lock it says so once and tries again every 5 s.
# apt-get's own DPkg::Lock::Timeout is not enough: "update" ignores it for the lock of
# the package lists, and with -qq it waits without a word.
apt_get() {
  local log waited=0 status holder
  log=$(mktemp)
  while :; do
    status=0
    # English messages, so that the lock's can be recognised; the lock's own lines are
    # left out of what is shown, the message below says it once.
    as_root env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" \
      > >(tee "$log" | grep -v --line-buffered -e 'Could not get lock' -e 'Unable to acquire' \
            -e 'Unable to lock' >&2) 2>&1 || status=$?
    wait $! || true  # the output shown in full before anything else is said
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" ||
       [ "$waited" -ge "$APT_LOCK_WAIT" ]; then
      [ "$status" -eq 0 ] || grep -m 1 "Could not get lock" "$log" >&2 || true
      rm -f "$log"
      return "$status"
    fi
    if [ "$waited" -eq 0 ]; then
      holder=$(grep -o 'held by process [0-9]* ([^)]*)' "$log" | head -n 1 || true)
      echo "Another program is installing or updating packages right now (the package" \
           "manager's lock is ${holder:-taken}). Waiting for it to finish, at most" \
           "$((APT_LOCK_WAIT / 60)) minutes..." >&2
    fi
    sleep 5
    waited=$((waited + 5))
  done
}
