#!/usr/bin/env bash
# End-to-end tests of the built application (build/bin/tavrix), driven with puppeteer-core over
# the web engine's remote-debugging port. Prints a closing "N passed, N failed" line.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/tests/e2e"

if [ ! -x "$top/build/bin/tavrix" ]; then
  echo "build/bin/tavrix is missing: run scripts/build.sh first"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! [ node_modules/.package-lock.json -nt package-lock.json ]; then
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null || { echo "npm ci failed"; echo "0 passed, 1 failed"; exit 1; }
fi

# The web engine refuses to run as root with its sandbox on.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The application reaches for outside resolvers and lists at start; the tests give it a network of
# its own with nothing but loopback when the system lets us make one.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
else
  echo "note: no private network namespace here; the application may try outside hosts"
fi
# Files run side by side, at most three at a time: each starts a web engine (some two, and an X
# server with a tray host), and more at once only makes their waits race the machine's load.
jobs=$(( $(nproc) - 1 ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 3 ] && jobs=3
timeout 480 "${isolate[@]}" node --test --test-concurrency="$jobs" --test-reporter=spec 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

passed=$(grep -E '^ℹ pass [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+')
failed=$(grep -E '^ℹ fail [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+')
if [ -z "$passed" ] || [ -z "$failed" ]; then
  echo "the test runner printed no summary"
  echo "${passed:-0} passed, $(( ${failed:-0} + 1 )) failed"
  exit 1
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
