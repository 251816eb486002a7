#!/usr/bin/env bash
# scripts/build-progress (make run) says how far the build has got while it
# runs, also into a file or a pipe: a step's line is reported when ninja
# prints it, not when the build ends. A stand-in cmake prints the first step
# and then waits until the report of it is in the file; the script itself
# runs unchanged. A failed build shows its output and fails.
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "[1/10  10%] Building CXX object one.o"
# Held until the test has seen the first report (or gives up after 30 s).
for _ in $(seq 300); do
  [ -e "$GO" ] && break
  sleep 0.1
done
for i in 2 3 4 5 6 7 8 9 10; do echo "[$i/10 ${i}0%] Building CXX object $i.o"; done
echo "a compiler's warning"
exit "${STATUS:-0}"
STUB
chmod +x "$work/bin/cmake"

fail() {
  echo "build_progress_test: $1" >&2
  echo "--- output:" >&2; cat "$work/out" >&2
  exit 1
}

PATH="$work/bin:$PATH" GO="$work/go" bash "$repo/scripts/build-progress" "$work/build" 1 pemberdax >"$work/out" 2>&1 &
runner=$!
for _ in $(seq 200); do
  grep -q "run: 1 of 10 build steps done" "$work/out" && break
  sleep 0.1
done
seen_early=0
grep -q "run: 1 of 10 build steps done" "$work/out" && seen_early=1
touch "$work/go"
wait "$runner" || fail "a build that succeeds made the script fail"
[ "$seen_early" = 1 ] || fail "the first step was not reported while the build went on"
expected=$(for i in 1 2 3 4 5 6 7 8 9 10; do echo "run: $i of 10 build steps done"; done)
[ "$(grep '^run: [0-9]' "$work/out")" = "$expected" ] || fail "not one report for each tenth of the steps, in order"
if grep -q "compiler's warning" "$work/out"; then fail "a build that succeeds showed the compiler's output"; fi

touch "$work/go"
if PATH="$work/bin:$PATH" GO="$work/go" STATUS=1 bash "$repo/scripts/build-progress" "$work/build" 1 pemberdax >"$work/out" 2>&1; then
  fail "a failed build did not make the script fail"
fi
grep -q "compiler's warning" "$work/out" || fail "a failed build did not show the compiler's output"
grep -q "run: the build failed" "$work/out" || fail "a failed build was not said to fail"
echo "build_progress_test: 3 passed, 0 failed"
