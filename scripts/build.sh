#!/usr/bin/env bash
# Builds the front end (when present) and the native tree into build/: every target, or only the
# targets named as arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ -f frontend/package.json ]; then
  (cd frontend && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_TEST_HOOKS=ON >/dev/null
targets=()
[ "$#" -gt 0 ] && targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
