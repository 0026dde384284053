#!/usr/bin/env bash
# Installs what is missing, builds Talvo and starts it. Until the desktop window exists this
# starts talvo-cli, the console softphone: type "help" for its commands, "quit" to leave.
# Arguments are passed on (for example: --server sip.example.com --user 100 --password ... --register).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target talvo-cli
echo "Talvo's desktop window is not built yet; starting talvo-cli, the console softphone (type help)." >&2
exec build-run/cli/talvo-cli "$@"
