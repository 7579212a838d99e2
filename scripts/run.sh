#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application (under Xvfb when there is no
# display). Arguments are passed to the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh

# The web engine refuses to run as root with its sandbox on; only then is it turned off.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/bin/tavrix "$@"
fi
exec build/bin/tavrix "$@"
