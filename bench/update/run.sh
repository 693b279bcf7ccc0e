#!/usr/bin/env bash
# UPDATE /BUILD against a shell loop of `cp`, measured in the same run:
#   first   no pointer files yet;
#   repeat  every node's pointer file already there and as this build makes it
#           (the normal state: the event runs UPDATE /BUILD after every packet
#           build, and most nodes did not call in between);
#   changed every node's pointer file there but different: a message was
#           posted in conference 1 since the last build;
#   cp      `cp` of the first node's pointer file to every other node.
# Data from make_bench_data (CNAMES conferences, one node file per node) in a
# temporary directory under ${TMPDIR:-/tmp}; the build goes to build-bench/.
# With BEFORE=path/to/update, the repeat of that build's update is measured
# too, alternated with this build's and the cp loop (medians of RUNS runs).
# With SYSCALLS=1, the system calls of one more repeat are counted (strace):
# those of an unchanged node, from the line of the second node to that of the
# last, and those of the whole run.
# Usage: [BEFORE=path] [SYSCALLS=1] bench/update/run.sh [CONFERENCES:NODES ...]
#   default: 100:1000 100:4000 100:8000 65535:1000 65535:10000
set -euo pipefail
cd "$(dirname "$0")/../.."
QP_SETUP_BENCH=1 scripts/setup.sh
build=${QP_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF \
  -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target make_bench_data qp_update_program >/dev/null
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(100:1000 100:4000 100:8000 65535:1000 65535:10000)

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

printf '%11s %6s %9s %9s %9s %9s %10s %11s\n' conferences nodes first_s repeat_s changed_s cp_s \
  repeat/cp changed/cp
for scale in "${scales[@]}"; do
  conferences=${scale%%:*}
  nodes=${scale##*:}
  [ "$conferences" -ge 18 ] || { echo "$scale: at least 18 conferences" >&2; exit 2; }
  dir="$work/update-$conferences-$nodes"
  mkdir -p "$dir"
  "$bin/make_bench_data" update "$dir" "$conferences" "$nodes"
  cd "$dir"
  run_update() {
    QP_DRIVE_C="$dir/bbs" "$bin/update" /BUILD /NOSCREEN /DISABLELOG >/dev/null </dev/null
  }
  start=$(now); run_update; t_first=$(seconds_since "$start")
  start=$(now); run_update; t_repeat=$(seconds_since "$start")
  # The new message: conference 1's base header gets the high message number
  # of conference 17's, so conference 1's pointer changes in every node's file.
  base=bbs/PCB/CONF
  head -c 4 "$base/C00017" | dd of="$base/C00001" conv=notrunc status=none
  start=$(now); run_update; t_changed=$(seconds_since "$start")
  count=$(find . -maxdepth 1 -name '*.PTR' | wc -l)
  [ "$count" -eq "$nodes" ] || { echo "expected $nodes pointer files, found $count" >&2; exit 1; }
  kinds=$(md5sum ./*.PTR | awk '{ print $1 }' | sort -u | wc -l)
  [ "$kinds" -eq 1 ] || { echo "the pointer files differ after the build" >&2; exit 1; }
  start=$(now)
  for node in N*.NOD; do
    [ "$node" = N0000.NOD ] || cp N0000.PTR "${node%.NOD}.PTR"
  done
  t_cp=$(seconds_since "$start")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  printf '%11s %6s %9s %9s %9s %9s %10s %11s\n' "$conferences" "$nodes" "$t_first" "$t_repeat" \
    "$t_changed" "$t_cp" "$(ratio "$t_repeat" "$t_cp")" "$(ratio "$t_changed" "$t_cp")"
  if [ -n "${BEFORE:-}" ]; then
    # The repeat of an earlier build's update (BEFORE=path), alternated with
    # this build's and a cp loop, RUNS times (default 5); medians.
    run_before() {
      QP_DRIVE_C="$dir/bbs" "$BEFORE" /BUILD /NOSCREEN /DISABLELOG >/dev/null </dev/null
    }
    run_cp() {
      for node in N*.NOD; do
        [ "$node" = N0000.NOD ] || cp N0000.PTR "${node%.NOD}.PTR"
      done
    }
    : >"$work/t.after"; : >"$work/t.before"; : >"$work/t.cp"
    for _ in $(seq "${RUNS:-5}"); do
      start=$(now); run_update; { seconds_since "$start"; echo; } >>"$work/t.after"
      start=$(now); run_before; { seconds_since "$start"; echo; } >>"$work/t.before"
      start=$(now); run_cp; { seconds_since "$start"; echo; } >>"$work/t.cp"
    done
    median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    m_after=$(median "$work/t.after"); m_before=$(median "$work/t.before"); m_cp=$(median "$work/t.cp")
    printf '%11s %6s   repeat, alternated: this build %s s (%sx cp), before %s s (%sx cp), cp %s s\n' \
      "$conferences" "$nodes" "$m_after" "$(ratio "$m_after" "$m_cp")" "$m_before" \
      "$(ratio "$m_before" "$m_cp")" "$m_cp"
  fi
  if [ "${SYSCALLS:-0}" = 1 ]; then
    QP_DRIVE_C="$dir/bbs" strace -f -o "$work/trace" "$bin/update" /BUILD /NOSCREEN /DISABLELOG \
      >/dev/null </dev/null
    # An unchanged node's calls: the search's look at its node file, and
    # those from the first copy's target (N0001.PTR) to the sync at the end
    # over the nodes copied to.
    awk -v c="$conferences" -v n="$nodes" '
      { calls += 1 }
      /newfstatat\(AT_FDCWD, "[^"]*\.NOD"/ { searched += 1 }
      from == 0 && /"N0001\.PTR"/ { from = NR }
      /syncfs\(/ { to = NR }
      END { printf "%11s %6s   system calls: %.2f an unchanged node, %d in all\n", c, n,
                   searched / n + (to - from) / (n - 1), calls }' "$work/trace"
  fi
  cd "$work"
  rm -rf "$dir"
done
