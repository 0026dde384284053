#!/usr/bin/env bash
# Installs what is missing, builds Talvo with its tests and benchmarks, and runs every test
# (unit and interop) inside a loopback-only network namespace when possible, then each fuzz
# target briefly (scripts/fuzz-run).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_TESTS=ON -DTALVO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
./scripts/in-netns ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
# Each fuzz target for a short while (TALVO_FUZZ_SECONDS each; 0 skips them), in build-fuzz.
if [ "${TALVO_FUZZ_SECONDS:-30}" != 0 ]; then
  ./scripts/fuzz-run "${TALVO_FUZZ_SECONDS:-30}"
fi
