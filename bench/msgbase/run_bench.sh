#!/usr/bin/env bash
# Message base benchmarks, on data generated into a temporary directory:
#  1. PeekPost on a 100 MB message base against `tr '\343' '\n'` on the same
#     file (a one-pass transform of every byte), best of 3 runs each.
#  2. UPDATE /BUILD /NOSCREEN with 65,535 CNAMES conferences and 1,000 node
#     files; with half of both; and with each part alone (65,535 conferences
#     and one node, 100 conferences and 1,000 nodes) to show where time goes.
# Usage: bench/msgbase/run_bench.sh [MEGABYTES] (default 100)
set -euo pipefail
cd "$(dirname "$0")/../.."
megabytes=${1:-100}
build=${QP_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF \
  -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target make_bench_data qp_peekpost_program qp_update_program \
  >/dev/null
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# best_of N COMMAND...: the shortest wall time of N runs, in seconds.
best_of() {
  local n=$1 best="" start end t
  shift
  for _ in $(seq "$n"); do
    start=$(now)
    "$@"
    end=$(now)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  printf '%.3f' "$best"
}

"$bin/make_bench_data" base "$work/MAIN" "$megabytes"
size=$(stat -c %s "$work/MAIN")
cd "$work"
run_tr() { tr '\343' '\n' <MAIN >tr.out; }
run_peekpost() { "$bin/peekpost" MAIN >/dev/null </dev/null; }
run_tr  # warm the page cache
t_tr=$(best_of 3 run_tr)
t_pp=$(best_of 3 run_peekpost)
echo "PeekPost on a $((size >> 20)) MB base ($size bytes):"
echo "  tr '\\343' '\\n'  ${t_tr} s"
echo "  peekpost        ${t_pp} s   ($(awk -v p="$t_pp" -v t="$t_tr" 'BEGIN { printf "%.2f", p / t }') x tr)"
echo "  MESSAGES.OUT    $(stat -c %s MESSAGES.OUT) bytes"
rm -f MAIN tr.out MESSAGES.OUT

for scale in "65535 1" "100 1000" "32768 500" "65535 1000"; do
  set -- $scale
  dir="$work/update-$1"
  mkdir -p "$dir"
  "$bin/make_bench_data" update "$dir" "$1" "$2"
  cd "$dir"
  run_update() {
    QP_DRIVE_C="$dir/bbs" "$bin/update" /BUILD /NOSCREEN /DISABLELOG >/dev/null </dev/null
  }
  t=$(best_of 3 run_update)
  ptr_bytes=$(stat -c %s N0000.PTR)
  count=$(ls ./*.PTR | wc -l)
  echo "UPDATE /BUILD: $1 conferences, $2 nodes: ${t} s ($count pointer files of $ptr_bytes bytes)"
  cd "$work"
  rm -rf "$dir"
done
