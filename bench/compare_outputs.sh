#!/usr/bin/env bash
# Byte comparison of the files PruneDup and Update write, between an earlier
# revision and the working tree, on the benchmark databases:
#   CRC.DAT, CRC.IX and CRC.MSG after `prunedup` keeping 90% of a generated
#   CRC database (1% deleted records, 1% duplicates) of each size given;
#   every node's pointer file after `update /BUILD` (first run and repeat
#   run) and the caller's after a normal `update`, on 65,535 CNAMES
#   conferences and 50 nodes.
# PruneDup runs three times per size: both sides with their default page
# pool; the earlier side with a pool large enough for the whole index (as the
# working tree's default now is for these sizes), so that both write back the
# same pages at the same moments; and both with a 1 MB pool, where pages are
# evicted and read back while the index fills. With the old, smaller default the earlier
# side writes pages back while they fill; a page written with more items than
# it ends with keeps those bytes past its item count, which have no meaning.
# Then CRC.IX is checked page by page: same item counts and the same bytes
# in every item in use. The earlier revision is exported with `git archive`
# and built in a temporary directory; nothing in the repository changes.
# Usage: bench/compare_outputs.sh REVISION [RECORDS ...]   (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
QP_SETUP_BENCH=1 scripts/setup.sh
[ $# -ge 1 ] || { echo "usage: $0 REVISION [RECORDS ...]" >&2; exit 2; }
revision=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=(prunedup qp_update_program crcgen make_bench_data)
build_tree() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF \
    -DQP_BUILD_BENCH=ON >/dev/null
  cmake --build "$2" -j8 --target "${targets[@]}" >/dev/null
}
mkdir "$work/src"
git archive "$revision" | tar -x -C "$work/src"
echo "building $revision and the working tree..."
build_tree "$work/src" "$work/before"
build_tree . "${QP_BENCH_BUILD_DIR:-build-bench}"
before=$work/before/bin
after=$(cd "${QP_BENCH_BUILD_DIR:-build-bench}/bin" && pwd)

status=0
# Pages of CRC.IX (one key of 4 bytes: 812-byte rows, row 0 the header):
# equal item counts and equal bytes in the items in use.
same_items() {  # FILE_A FILE_B
  python3 - "$1" "$2" <<'PY'
import sys
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
row = 812
if len(a) != len(b) or a[:row] != b[:row]:
    sys.exit(1)
for at in range(row, len(a), row):
    count = int.from_bytes(a[at:at + 2], "little", signed=True)
    used = 6 + max(count, 0) * 13
    if a[at:at + used] != b[at:at + used]:
        sys.exit(1)
PY
}

same() {  # WHAT FILE_A FILE_B
  if [ ! -e "$2" ] && [ ! -e "$3" ]; then return; fi
  if cmp -s "$2" "$3"; then
    echo "  identical  $1 ($(stat -c %s "$2") bytes)"
  else
    echo "  DIFFERENT  $1"
    status=1
  fi
}

for n in "${sizes[@]}"; do
  mkdir -p "$work/gen"
  "$after/crcgen" --dir "$work/gen" --records $((n - 1)) --deleted 1 --duplicates 1 --seed 42 \
    --no-index >/dev/null
  for run in default whole small; do
    case $run in
      default) echo "prunedup, $n records, keeping 90%, both with their default pool:" ;;
      whole) echo "prunedup, $n records, keeping 90%, the earlier side's pool holding the whole index:" ;;
      small) echo "prunedup, $n records, keeping 90%, both with a 1 MB pool (pages evicted as they fill):" ;;
    esac
    for side in before after; do
      mkdir -p "$work/$side-crc"
      cp "$work/gen/CRC.DAT" "$work/$side-crc/"
      bin=$before
      [ $side = after ] && bin=$after
      pool=()
      [ $run = whole ] && [ $side = before ] && pool=(QP_PAGE_POOL_KB=4000000)
      [ $run = small ] && pool=(QP_PAGE_POOL_KB=1000)
      (cd "$work/$side-crc" && env "${pool[@]}" "$bin/prunedup" $((n / 10 * 9)) >/dev/null </dev/null)
    done
    for f in CRC.DAT CRC.MSG; do same "$f" "$work/before-crc/$f" "$work/after-crc/$f"; done
    if cmp -s "$work/before-crc/CRC.IX" "$work/after-crc/CRC.IX"; then
      same CRC.IX "$work/before-crc/CRC.IX" "$work/after-crc/CRC.IX"
    elif [ $run = default ] && same_items "$work/before-crc/CRC.IX" "$work/after-crc/CRC.IX"; then
      echo "  same items CRC.IX (every page's items identical; bytes past them differ)"
    else
      echo "  DIFFERENT  CRC.IX"
      status=1
    fi
    rm -rf "$work/before-crc" "$work/after-crc"
  done
  rm -rf "$work/gen"
done

echo "update, 65535 conferences, 50 nodes:"
for side in before after; do
  dir=$work/$side-update
  mkdir -p "$dir"
  "$after/make_bench_data" update "$dir" 65535 50
  bin=$before
  [ $side = after ] && bin=$after
  (
    cd "$dir"
    export QP_DRIVE_C="$dir/bbs"
    "$bin/update" /NOSCREEN /DISABLELOG >/dev/null </dev/null
    cp N0000.PTR CALLER.PTR
    "$bin/update" /BUILD /NOSCREEN /DISABLELOG >/dev/null </dev/null
    mkdir first
    cp ./*.PTR first/
    "$bin/update" /BUILD /NOSCREEN /DISABLELOG >/dev/null </dev/null
  )
done
same "caller's pointer file" "$work/before-update/CALLER.PTR" "$work/after-update/CALLER.PTR"
for f in "$work"/before-update/first/N*.PTR; do
  name=$(basename "$f")
  cmp -s "$f" "$work/after-update/first/$name" || { echo "  DIFFERENT  first run $name"; status=1; }
  cmp -s "$work/before-update/$name" "$work/after-update/$name" ||
    { echo "  DIFFERENT  repeat run $name"; status=1; }
done
count=$(ls "$work"/after-update/N*.PTR | wc -l)
[ $status -ne 0 ] || echo "  identical  $count pointer files, first run and repeat run"
exit $status
