#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the whole test suite (unit and end-to-end) under them,
# with leak checks; the programs the end-to-end tests start run sanitized too.
# Usage: scripts/sanitize.sh [ctest arguments, e.g. -R Reliability]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${QP_ASAN_BUILD_DIR:-build-asan}
jobs=${QP_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON -DQP_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
