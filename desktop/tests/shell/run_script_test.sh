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
# What the buses say as a session starts, then one line of the program's own.
echo "dbus-daemon[4242]: [session uid=1000 pid=4242] Activating service name='org.a11y.Bus' requested by ':1.0'" >&2
echo "dbus-daemon[4242]: [session uid=1000 pid=4242] Successfully activated service 'org.a11y.Bus'" >&2
echo "(pemberdax:4243): dbind-WARNING **: 10:00:00.000: AT-SPI: Error retrieving accessibility bus address" >&2
echo "pemberdax: the vault folder is not writable" >&2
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

# The buses' lines go to the log the script names, not to the terminal; the
# program's own line goes to both. The filter ends after the program: wait
# for its last line rather than for a time.
log="$work/build/pemberdax-run.log"
env DISPLAY=:99 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent RECORD="$work/seen" \
  bash "$repo/scripts/run" "$work/build" >"$work/out" 2>"$work/err"
for _ in $(seq 600); do
  grep -q "not writable" "$work/err" 2>/dev/null && grep -q "not writable" "$log" && break
  sleep 0.1
done
fail() {
  echo "run_script_test: $1" >&2
  echo "--- terminal:" >&2; cat "$work/err" >&2
  echo "--- log:" >&2; cat "$log" >&2
  exit 1
}
grep -q "not writable" "$work/err" || fail "the program's own line never reached the terminal"
grep -q "$log" "$work/out" || fail "the script does not name its log"
[ "$(grep -c 'dbus-daemon\|AT-SPI' "$log")" = 3 ] || fail "the log lacks the buses' lines"
if grep -q 'dbus-daemon\|AT-SPI\|dbind' "$work/err"; then fail "the buses' lines reached the terminal"; fi
echo "run_script_test: 3 passed, 0 failed"
