#!/usr/bin/env bash
# Installs what is missing, builds Talvo and starts the desktop softphone. Arguments are passed
# on (for example: --config-dir DIR). Without a graphical display (no DISPLAY nor
# WAYLAND_DISPLAY) it says so and starts talvo-cli, the console softphone, instead: type "help"
# for its commands, "quit" to leave; its arguments are then talvo-cli's (for example: --server
# sip.example.com --user 100 --password ... --register).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=OFF >/dev/null
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build-run -j"$(nproc)" --target talvo-cli
  echo "No graphical display (DISPLAY and WAYLAND_DISPLAY are unset): starting talvo-cli, the console softphone (type help)." >&2
  exec build-run/cli/talvo-cli "$@"
fi
cmake --build build-run -j"$(nproc)" --target talvo
exec build-run/app/talvo "$@"
