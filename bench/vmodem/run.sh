#!/usr/bin/env bash
# Builds qpmodem and the line benchmark and measures the line in each
# direction. Usage: bench/vmodem/run.sh [megabytes]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QP_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_BENCH=ON -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target qpmodem vmodem_line_bench >/dev/null
"$build/bin/vmodem_line_bench" --megabytes "${1:-16}"
