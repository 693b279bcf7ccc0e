#!/usr/bin/env bash
# PeekPost on a generated message base in tmpfs (/dev/shm), against
# `tr -d '\0'` and `cat` on the same file writing to the same place: the
# cost of the dump beside the cost of moving its bytes. With BEFORE= the
# peekpost of an earlier build runs too, alternated with this build's; each
# figure is the median of RUNS runs (default 7). MESSAGES.OUT of both builds
# is compared byte for byte.
# Usage: [BEFORE=path/to/peekpost] bench/msgbase/peekpost_tmpfs.sh [MEGABYTES...]
#        (default 100 1024)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QP_BENCH_BUILD_DIR:-build-bench}
runs=${RUNS:-7}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF \
  -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target make_bench_data qp_peekpost_program >/dev/null
bin=$(cd "$build/bin" && pwd)
before=${BEFORE:-}
work=$(mktemp -d /dev/shm/qp-peekpost-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
# seconds COMMAND...: wall time of one run.
seconds() {
  local start end
  start=$(now)
  "$@"
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_tr() { tr -d '\0' <MAIN >out.tr; }
run_cat() { cat MAIN >out.cat; }
run_after() { "$bin/peekpost" MAIN >/dev/null </dev/null; }
run_before() { "$before" MAIN >/dev/null </dev/null; }

for megabytes in "${@:-100 1024}"; do
  for mb in $megabytes; do
    "$bin/make_bench_data" base MAIN "$mb" >/dev/null
    run_tr
    : >t.tr; : >t.cat; : >t.after; : >t.before
    for _ in $(seq "$runs"); do
      seconds run_tr >>t.tr
      seconds run_cat >>t.cat
      seconds run_after >>t.after
      [ -n "$before" ] && seconds run_before >>t.before
    done
    tr_s=$(median <t.tr)
    cat_s=$(median <t.cat)
    after_s=$(median <t.after)
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    echo "PeekPost on a $mb MB base in tmpfs, medians of $runs alternated runs:"
    echo "  tr -d '\\0'   $tr_s s"
    echo "  cat          $cat_s s"
    echo "  peekpost     $after_s s   ($(ratio "$after_s" "$tr_s")x tr, $(ratio "$after_s" "$cat_s")x cat)"
    if [ -n "$before" ]; then
      before_s=$(median <t.before)
      echo "  before       $before_s s   ($(ratio "$before_s" "$tr_s")x tr, $(ratio "$before_s" "$cat_s")x cat)"
      run_before && mv MESSAGES.OUT before.out && run_after
      cmp -s before.out MESSAGES.OUT && echo "  MESSAGES.OUT identical ($(stat -c %s MESSAGES.OUT) bytes)" ||
        echo "  MESSAGES.OUT DIFFERS"
      rm -f before.out
    fi
    rm -f MAIN out.tr out.cat MESSAGES.OUT
  done
done
