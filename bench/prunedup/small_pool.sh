#!/bin/sh
# PruneDup with a page pool smaller than its index: this build against an
# earlier one (BEFORE=path/to/prunedup), alternated, each run through
# prunedup_bench (which also times the lower bound and SQLite on the same
# database). SIZE:KB pairs: records and QP_PAGE_POOL_KB for this build (the
# earlier build gets 20 KB more: its setting still included the 20,000 bytes
# kept free). ROUNDS alternations (default 2).
# Usage: BEFORE=path bench/prunedup/small_pool.sh [SIZE:KB ...]
#        (default 1000000:4096 10000000:39000, a quarter of the 10^7 index)
set -e
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j6 --target prunedup_bench prunedup >/dev/null
[ $# -gt 0 ] || set -- 1000000:4096 10000000:39000
for pair in "$@"; do
  size=${pair%%:*}
  kb=${pair##*:}
  for round in $(seq "${ROUNDS:-2}"); do
    echo "== $size records, round $round: this build, QP_PAGE_POOL_KB=$kb"
    QP_PAGE_POOL_KB=$kb build-bench/bin/prunedup_bench --repeat 1 \
      --prunedup "$(pwd)/build-bench/bin/prunedup" "$size" | tail -1
    if [ -n "${BEFORE:-}" ]; then
      echo "== $size records, round $round: before, QP_PAGE_POOL_KB=$((kb + 20))"
      QP_PAGE_POOL_KB=$((kb + 20)) build-bench/bin/prunedup_bench --repeat 1 \
        --prunedup "$BEFORE" "$size" | tail -1
    fi
  done
done
