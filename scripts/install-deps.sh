#!/usr/bin/env bash
# Installs what the build and the test suites need on Debian 12, and nothing that is already there.
# Usage: scripts/install-deps.sh [--tests]
set -euo pipefail

want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libsodium-dev zlib1g-dev libbrotli-dev libidn2-dev libdbus-1-dev
  libgtest-dev libgmock-dev googletest libx11-dev libxext-dev
  xvfb xauth
  # The page's Chinese texts: a bare Debian has no CJK font and draws them as empty boxes.
  fonts-wqy-microhei
)
if [ "$want_tests" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine chromium trayer xdotool x11-utils iproute2 procps dbus-daemon sqlite3)
  # Wine's preloader reserves the fixed addresses of a Windows process before anything else is
  # mapped; without it a process now and then fails to start ("failed to map the shared user
  # data") and a test dies before its first line of output.
  packages+=(wine64-preloader)
  # Wine takes a process's ANSI code page from LC_CTYPE and names Unix files in that locale's
  # character set: the Windows argument tests run under en_US.UTF-8 (code page 1252) and
  # ja_JP.UTF-8 (932), which must exist as Linux locales for non-ASCII file names to work.
  packages+=(locales)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 20 or newer with npm (the front-end tools need it). Debian 12's own nodejs is 18: when
# that is all there is, npm installs a Node 20 build from the npm registry.
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  "${sudo_cmd[@]}" npm install -g --no-audit --no-fund node@20
  hash -r
fi

# The Linux locales of the Windows code-page runs (see above).
if [ "$want_tests" = 1 ]; then
  for loc in en_US ja_JP; do
    if ! locale -a 2>/dev/null | grep -qx "$loc.utf8"; then
      "${sudo_cmd[@]}" localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
    fi
  done
fi

# SQLite, libsodium, libcurl and libidn2 for the Windows cross build, from Debian's source
# packages, cached outside the clone (scripts/build-mingw-deps.sh; a second run reuses the cache).
# scripts/test-all.sh sets TAVRIX_MINGW_DEPS_LATER=1: it builds them beside the native build.
if [ "$want_tests" = 1 ] && [ "${TAVRIX_MINGW_DEPS_LATER:-0}" != 1 ]; then
  bash "$(dirname "$0")/build-mingw-deps.sh"
fi
