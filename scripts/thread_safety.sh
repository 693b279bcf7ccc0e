#!/usr/bin/env bash
# Builds everything with clang and its thread-safety analysis as errors
# (build-tsa/): a member read without the mutex that guards it, or a
# structure used outside the thread role that owns it, fails the build.
# Usage: scripts/thread_safety.sh
set -euo pipefail
cd "$(dirname "$0")/.."
QP_SETUP_FUZZ=1 scripts/setup.sh
build=${QP_TSA_BUILD_DIR:-build-tsa}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety" >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "thread-safety analysis: clean"
