#!/bin/sh
# Builds the benchmark in build-bench/ and runs PruneDup against SQLite and
# the lower bound for the sizes given (default: 1000000).
set -e
cd "$(dirname "$0")/../.."
QP_SETUP_BENCH=1 scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j8 --target prunedup_bench >/dev/null
exec build-bench/bin/prunedup_bench "$@"
