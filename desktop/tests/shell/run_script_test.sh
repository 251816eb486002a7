#!/usr/bin/env bash
# scripts/run starts a checkout's program: it must tell the program not to
# register the build tree's binary to start at every login, and leave the
# choice to a caller who asks otherwise. A stand-in program records what it
# was given; the script itself runs unchanged.
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/desktop/src/shell"
cat >"$work/build/desktop/src/shell/pemberdax" <<'STUB'
#!/usr/bin/env bash
printf '%s %s\n' "${PEMBERDAX_NO_AUTOSTART-unset}" "$*" >"$RECORD"
STUB
chmod +x "$work/build/desktop/src/shell/pemberdax"

# A display and a session bus as a desktop has them, so the script starts the program directly.
check() {
  local expected=$1
  shift
  env DISPLAY=:99 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent RECORD="$work/seen" "$@" \
    bash "$repo/scripts/run" "$work/build" --an-argument
  local seen
  seen=$(cat "$work/seen")
  if [ "$seen" != "$expected" ]; then
    echo "run_script_test: expected '$expected', the program saw '$seen'" >&2
    exit 1
  fi
}
check "1 --an-argument" env -u PEMBERDAX_NO_AUTOSTART
check "0 --an-argument" PEMBERDAX_NO_AUTOSTART=0
echo "run_script_test: 2 passed, 0 failed"
