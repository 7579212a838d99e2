#!/usr/bin/env bash
# Builds the Windows cross build (mingw-w64) into build-win/ and runs its tests under Wine in a
# fresh Wine prefix. Ends with one line "N passed, N failed"; exits non-zero on any failure.
# TAVRIX_WIN_JOBS sets the build and test job count (default: the number of cores); TAVRIX_WIN_BUILD
# names another build folder inside the clone (default build-win).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${TAVRIX_WIN_BUILD:-build-win}  # the build folder, inside the clone
jobs=${TAVRIX_WIN_JOBS:-$(nproc)}  # TAVRIX_WIN_JOBS=4 on a shared machine

fail() {
  echo "$1"
  echo "0 passed, 1 failed"
  exit 1
}

for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null 2>&1 || fail "missing $tool (scripts/install-deps.sh --tests installs it)"
done
[ -e /usr/lib/wine/wine64-preloader ] ||
  fail "missing Wine's preloader, without which test programs fail to start now and then (scripts/install-deps.sh --tests installs it)"

# SQLite, libsodium, libcurl and libidn2 for Windows (db, net and update need them): built once
# into a cache outside the clone; over a full cache this only checks the installed versions.
deps_cache=${TAVRIX_MINGW_DEPS:-/var/cache/tavrix-mingw-deps}
bash scripts/build-mingw-deps.sh || fail "the Windows libraries could not be built (scripts/build-mingw-deps.sh)"
# The test programs are built at -O1: nothing of this build ships, and -O1 compiles it in 12 % less
# time than -O3.
cmake -S cmake/win -B "$build" -G Ninja -DTAVRIX_MINGW_DEPS="$deps_cache" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" >/dev/null || fail "cross build: configure failed"
cmake --build "$build" -j"$jobs" || fail "cross build: build failed"

# Wine names Unix files in the locale's character set: UTF-8, or the non-ASCII program and data
# folders below cannot be reached (the code-page runs set LC_ALL per test).
export LC_ALL=C.UTF-8

# A fresh prefix every run, so no state of an earlier run (proxy settings, registry) leaks in.
export WINEPREFIX="$top/$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko installers
# An earlier run's server of this prefix (an interrupted run) goes first.
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# Wine's own system processes must not inherit ctest's pipes (each test would then wait for them
# or hang): a persistent wineserver and the first Wine process start detached from this shell.
# The server outlives idle gaps between tests, and ends by itself 120 s after the last test
# should this script be killed before its own clean-up.
setsid wineserver -p120 </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1' EXIT
trap 'exit 130' INT TERM
setsid wine wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot failed"
setsid wine cmd /c exit </dev/null >/dev/null 2>&1
# Windows of the tests (the lifecycle monitor's hidden window) need no display: Wine's null driver.
# The desktop process that wineboot started keeps the driver it began with, so this prefix's
# server starts again (and the desktop with it) once the driver is chosen.
setsid wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 ||
  fail "could not select Wine's null graphics driver"
# The temporary folder, in which the tests make their data folders, has a name no ANSI code page
# holds whole (the programs' folder has one too: TAVRIX_WIN_PROGRAM_FOLDER in cmake/win).
data_folder='Tävrix-測試'
mkdir -p "$WINEPREFIX/drive_c/$data_folder/Temp" || fail "could not make the temporary folder"
for var in TEMP TMP; do
  setsid wine reg add 'HKCU\Environment' /v "$var" /d "C:\\$data_folder\\Temp" /f </dev/null >/dev/null 2>&1 ||
    fail "could not set the temporary folder"
done
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
setsid wineserver -p120 </dev/null >/dev/null 2>&1 &
setsid wine cmd /c exit </dev/null >/dev/null 2>&1

log=$(mktemp)
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 2>&1 | tee "$log"

summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
rm -f "$log"
if [ -z "$summary" ]; then
  echo "ctest printed no summary"
  echo "0 passed, 1 failed"
  exit 1
fi
failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
all=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$summary")
# Cases skipped for what Wine cannot do are neither passed nor failed.
echo "$((all - failed - skipped)) passed, $failed failed ($skipped skipped)"
[ "$failed" -eq 0 ]
