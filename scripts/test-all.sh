#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite. Each suite prints a
# closing "N passed, N failed" line; the last line of this script is their sum.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The time each step took, so that a slow step shows (the run must stay well inside CI's limit).
step_start=$SECONDS
step_done() {
  echo "test-all: $1 took $((SECONDS - step_start)) s (total $SECONDS s)"
  step_start=$SECONDS
}

TAVRIX_MINGW_DEPS_LATER=1 bash scripts/install-deps.sh --tests || { echo "0 passed, 1 failed"; exit 1; }
logs=$(mktemp -d)
# The Windows libraries (scripts/build-mingw-deps.sh; from an empty cache some minutes, mostly
# serial configure scripts) build in the background at a lower priority, on the cores the native
# build and its tests leave idle; the Windows suite waits for them.
nice -n 10 bash scripts/build-mingw-deps.sh >"$logs/mingw-deps.log" 2>&1 &
mingw_deps_pid=$!
step_done "installing"
# Source checks (not tests, not counted): a refusal stops the run.
if ! bash scripts/check-paths.sh; then
  echo "0 passed, 1 failed"
  exit 1
fi
if ! bash scripts/build.sh; then
  echo "build failed"
  echo "0 passed, 1 failed"
  exit 1
fi
step_done "the native build"

total_pass=0
total_fail=0
add_counts() {  # reads "N passed, N failed" from the last such line of a log
  local line
  line=$(grep -E '^[A-Za-z-]*:? ?[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    echo "suite $2 printed no result line: counted as one failure"
    total_fail=$((total_fail + 1))
    return
  fi
  local p f
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+')
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+')
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
}

# Native unit and integration tests.
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300) 2>&1 | tee "$logs/ctest.log"
ctest_line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest.log" | tail -n 1)
if [ -n "$ctest_line" ]; then
  failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$ctest_line")
  all=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$ctest_line")
  echo "ctest: $((all - failed)) passed, $failed failed" | tee -a "$logs/ctest-sum.log"
  add_counts "$logs/ctest-sum.log" ctest
else
  echo "ctest printed no summary"
  total_fail=$((total_fail + 1))
fi
step_done "ctest"

# The Windows suite needs the libraries of the background build (test-win.sh checks them again
# and reports a failure to build them).
wait "$mingw_deps_pid" || echo "building the Windows libraries failed:"
cat "$logs/mingw-deps.log"
step_done "waiting for the Windows libraries"

# Further suites, each a script that ends with its own "N passed, N failed" line.
for suite in scripts/test-win.sh scripts/test-frontend.sh scripts/test-e2e.sh; do
  [ -f "$suite" ] || continue
  name=$(basename "$suite" .sh)
  bash "$suite" 2>&1 | tee "$logs/$name.log"
  add_counts "$logs/$name.log" "$name"
  step_done "$name"
done

echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
