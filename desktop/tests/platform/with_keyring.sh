#!/bin/sh
# Runs a program on a private session bus with a fresh, unlocked keyring
# (gnome-keyring's Secret Service) in a throw-away home folder:
#   with_keyring.sh PROGRAM [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/pdx-keyring-XXXXXX")
trap 'rm -rf "$home" || echo "with_keyring: could not remove $home" >&2' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
# The daemon runs in the foreground of the bus session and leaves with it.
# The program starts only once the daemon owns its name, so nothing
# D-Bus-activates a second one.
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  tries=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "with_keyring: gnome-keyring did not start" >&2; exit 1; fi
    sleep 0.05
  done
  daemon=$!
  "$@"
  status=$?
  # The daemon still writes into the home folder as it leaves: wait for it,
  # or removing the folder races with those writes.
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"' sh "$@"
