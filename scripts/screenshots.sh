#!/usr/bin/env bash
# Takes the README's pictures of the main window (compact and extended views) from talvo's own
# windows, under a private X server, into docs/. Usage: scripts/screenshots.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" -j2 --target talvo-screenshots
mkdir -p docs
xvfb-run -a -s "-screen 0 1280x1024x24" "$build/app/talvo-screenshots" docs -platform xcb
ls -l docs/main-window-compact.png docs/main-window-extended.png docs/account-dialog.png
