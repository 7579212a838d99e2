#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application (under Xvfb when there is no
# display). Arguments are passed to the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
# The application and what runs beside it (the stand-in engine, the TUN service); the test
# programs are left to scripts/test-all.sh.
bash scripts/build.sh tavrix tavrix_stand_in_engine tavrix_tun_service

# The web engine refuses to run as root with its sandbox on; only then is it turned off.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: the window runs on a virtual display (Xvfb) and cannot be seen."
  echo "The app keeps running until stopped: press Ctrl+C in this terminal (or send SIGTERM to build/bin/tavrix)."
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/bin/tavrix "$@"
fi
exec build/bin/tavrix "$@"
