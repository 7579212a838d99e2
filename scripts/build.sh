#!/usr/bin/env bash
# Builds the front end (when present) and the native tree into build/: every target, or only the
# targets named as arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ -f frontend/package.json ]; then
  (cd frontend && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build)
fi

# CI (CI=true, as CI services set it) builds at -O1 with line tables only (-g1): backtraces and
# sanitizer reports still name function, file and line, and the build takes about 40 % less time
# than -O2 with full debug information, which a developer's build keeps for the debugger.
if [ "${CI:-}" = true ]; then build_flags="-O1 -g1"; else build_flags="-O2 -g"; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_TEST_HOOKS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$build_flags -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$build_flags -DNDEBUG" >/dev/null
targets=()
[ "$#" -gt 0 ] && targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
