#!/usr/bin/env bash
# Installs what is missing, builds Talvo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/talvo ]; then
  exec build/talvo "$@"
fi
echo "The softphone window is not built yet: the SIP and media component is, as a library (build/lib*)." >&2
echo "Run ./scripts/test.sh to see it work." >&2
