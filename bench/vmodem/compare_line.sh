#!/usr/bin/env bash
# Alternates two builds of the line benchmark in one session, so that their
# figures share the machine's load: RUNS rounds of (old, new), each printing
# both directions through the serial driver, with the load average before
# each round and the medians at the end.
# Usage: bench/vmodem/compare_line.sh OLD_BIN_DIR NEW_BIN_DIR [RUNS] [MEGABYTES]
#   e.g. bench/vmodem/compare_line.sh /tmp/old/build-bench/bin build-bench/bin 5
set -euo pipefail
old=$1 new=$2 runs=${3:-5} megabytes=${4:-16}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq "$runs"); do
  echo "round $round: $(uptime | sed 's/.*load average/load average/')"
  for which in old new; do
    dir=$old
    [ "$which" = new ] && dir=$new
    "$dir/vmodem_line_bench" --megabytes "$megabytes" --driver-only |
      sed -n 's/^\(node -> program\|program -> node\): .* \([0-9.]*\) MB\/s$/\1 \2/p' |
      while read -r from _ to rate; do
        printf '  %-3s %s -> %s %6s MB/s\n' "$which" "$from" "$to" "$rate"
        echo "$which $from->$to $rate" >>"$results"
      done
  done
done
echo "medians over $runs rounds (MB/s):"
for key in "old node->program" "new node->program" "old program->node" "new program->node"; do
  grep "^$key " "$results" | awk '{print $3}' | sort -n |
    awk -v key="$key" '{v[NR] = $1} END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "  %-20s %6.2f  (min %.2f, max %.2f)\n", key, m, v[1], v[NR] }'
done
