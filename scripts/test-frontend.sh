#!/usr/bin/env bash
# Front-end checks: type check, lint (with the Chromium 102 compatibility checks) and the Vitest
# suite. Ends with one "N passed, N failed" line: the Vitest tests, plus one failure for each of
# the type check and the lint when they fail.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/frontend"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1

if ! [ node_modules/.package-lock.json -nt package-lock.json ]; then
  if ! npm ci --no-audit --no-fund; then
    echo "npm ci failed"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

failed=0
passed=0

echo "== typecheck"
npm run --silent typecheck || { echo "typecheck failed"; failed=$((failed + 1)); }

echo "== lint"
npm run --silent lint || { echo "lint failed"; failed=$((failed + 1)); }

echo "== vitest"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# At most four files at a time: five of them each drive a Chromium of their own, and more at
# once only makes their waits race the machine's load.
workers=$(nproc)
[ "$workers" -gt 4 ] && workers=4
npx vitest run --maxWorkers="$workers" --reporter=default --reporter=json --outputFile.json="$report"
vitest_rc=$?
counts=$(node -e '
  const fs = require("fs");
  try {
    const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    console.log(`${r.numPassedTests} ${r.numFailedTests + (r.numRuntimeErrorTestSuites ?? 0)}`);
  } catch { console.log("0 1"); }
' "$report")
read -r vp vf <<<"$counts"
passed=$((passed + vp))
failed=$((failed + vf))
if [ "$vitest_rc" -ne 0 ] && [ "$vf" -eq 0 ]; then
  echo "vitest exited with $vitest_rc"
  failed=$((failed + 1))
fi

echo "frontend: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
