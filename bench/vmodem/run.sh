#!/usr/bin/env bash
# Builds qpmodem and its benchmarks, measures the line in each direction,
# then floods the hub's modem with scanners while an honest node calls.
# Usage: bench/vmodem/run.sh [megabytes] [flood seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QP_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_BENCH=ON -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target vmodem_line_bench vmodem_flood_bench >/dev/null
"$build/bin/vmodem_line_bench" --megabytes "${1:-16}"
"$build/bin/vmodem_flood_bench" --seconds "${2:-30}"
