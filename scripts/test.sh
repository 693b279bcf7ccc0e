#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit and end-to-end).
# Usage: scripts/test.sh [extra cmake -D options]
set -euo pipefail
cd "$(dirname "$0")/.."
QP_SETUP_BROWSER=${QP_SETUP_BROWSER:-1} scripts/setup.sh
build=${QP_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
