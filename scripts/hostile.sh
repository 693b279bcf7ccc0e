#!/usr/bin/env bash
# Hostile callers end to end, the long versions included: a caller that says
# nothing (the hub's 55-second wait), one that stops after ENQ (30 seconds),
# endless noise, floods of 10 MB of NULs and of bytes without a CR, node ids
# that name devices and paths, carrier drops in every phase and 200
# connections in a row; each followed by an honest call that must be served.
# Prints the figures (times, peak memory and descriptors of axlecall and
# qpmodem). Takes about five minutes.
# Usage: scripts/hostile.sh   (QP_BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QP_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target reliability_hostile_test axlecall qpmodem qpnode
# The whole output goes to $build/hostile.log; the figures and results here.
QP_HOSTILE_LONG=1 "$build/bin/reliability_hostile_test" --gtest_color=no >"$build/hostile.log" 2>&1 &&
  status=0 || status=$?
grep -a -E '^(hostile|\[ *(OK|FAILED|PASSED|SKIPPED) )' "$build/hostile.log"
exit $status
