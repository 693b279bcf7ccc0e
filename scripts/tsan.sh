#!/usr/bin/env bash
# Builds everything with clang's ThreadSanitizer in build-tsan/ and runs the
# tests whose code runs on more than one thread under it: the keyed-file
# rebuild beside its key prebuild (and PruneDup, which starts it), the
# fault sweep of PruneDup, the serial port's I/O threads, the host clock's
# wake-up, and the end-to-end runs of the line modem and AxleCall that start
# threads of their own. Any report fails the run.
# Usage: scripts/tsan.sh [further ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
QP_SETUP_FUZZ=1 scripts/setup.sh
build=${QP_TSAN_BUILD_DIR:-build-tsan}
jobs=${QP_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66"
threaded='^(RebuildTest|PruneDupTest|PruneDupE2e|FaultSweepTest\.PruneDup.*|HostPortIoTest|SimulatedPortIoOnFakeClock|HostClockTest|AxleCallTest|FrontDoorTest)\.'
ctest --test-dir "$build" --output-on-failure -j"$jobs" -R "$threaded" "$@"
echo "ThreadSanitizer: no report"
