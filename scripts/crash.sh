#!/usr/bin/env bash
# Kills real runs of the programs with SIGKILL and runs them again as a sysop
# would, then classifies what is left. Not part of the test suite (it takes a
# few minutes); its figures are the README's Reliability figures.
#
#   prunedup   RECORDS records trimmed to KEEP, killed RUNS times at a random
#              moment of the run, then `prunedup KEEP` again (and the database
#              checked with crccheck, its records counted).
#   update     /NOSCREEN and /BUILD /NOSCREEN on the sample conferences with
#              NODES node files, killed at every file operation (QP_CRASH) and
#              UPDATE_RUNS times at random, then run again; every pointer file
#              must be the old or the new one after the kill and the new one
#              after the second run.
#   install    the demonstration's piped keys, killed at every file operation;
#              every batch file and NETMAIL.CNF must be old or new, never short.
#
# Usage: scripts/crash.sh [BIN_DIR]   (default build/bin)
# Settings from the environment: RUNS (300), RECORDS (300000), KEEP (200000),
# UPDATE_RUNS (150), NODES (50).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
runs=${RUNS:-300}
records=${RECORDS:-300000}
keep=${KEEP:-200000}
update_runs=${UPDATE_RUNS:-150}
nodes=${NODES:-50}
work=$(mktemp -d /tmp/qp-crash-XXXXXX)
trap 'rm -rf "$work"' EXIT

for p in prunedup crcgen crccheck update install; do
  [ -x "$bin/$p" ] || { echo "crash.sh: $bin/$p is missing (build first)" >&2; exit 2; }
done

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }
# A random number in 0..$1-1.
random_below() { echo $(( (RANDOM * 32768 + RANDOM) % $1 )); }
# Starts "$@" in the background, kills it after $delay_ms; the exit status of
# the run (137 when the kill came first) is in $status.
run_killed_after() {
  local delay_ms=$1
  shift
  "$@" >/dev/null 2>&1 </dev/null &
  local pid=$!
  sleep "$(printf '0.%03d' "$delay_ms")"
  kill -KILL "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  status=$?
}
# "in use" count of crccheck's report, or -1 when the database is not sound.
in_use() {
  local report
  report=$("$bin/crccheck" --dir "$1" 2>&1) || { echo -1; return; }
  sed -n 's/^CRC.DAT: [0-9]* records, \([0-9]*\) in use.*/\1/p' <<<"$report"
}

# --- PruneDup ---------------------------------------------------------------
echo "== prunedup $keep on $records records: $runs random SIGKILLs"
orig=$work/crc-original
mkdir -p "$orig"
"$bin/crcgen" --dir "$orig" --records "$records" --deleted 2 --duplicates 2 >/dev/null
printf 'the backup of an older run' >"$orig/CRC.BAK"
ref=$work/crc-reference
cp -r "$orig" "$ref"
start=$(now_ms)
(cd "$ref" && "$bin/prunedup" "$keep" >/dev/null </dev/null) || { echo "clean run failed"; exit 1; }
clean_ms=$(( $(now_ms) - start ))
want=$(in_use "$ref")
echo "   clean run: ${clean_ms} ms, $want records in use after the trim"

declare -A killed_in=()
finished_first=0 unusable_after_kill=0 recovered=0 second_failed=0 lost_runs=0 lost_total=0
bak_wrong=0
for ((i = 1; i <= runs; i++)); do
  d=$work/crc-run
  rm -rf "$d"
  cp -r "$orig" "$d"
  delay=$(random_below $((clean_ms + 20)))
  (cd "$d" && run_killed_after "$delay" "$bin/prunedup" "$keep"; exit "$status")
  if [ $? -ne 137 ]; then finished_first=$((finished_first + 1)); fi
  # What the kill left: the journal's stage, or none.
  stage=none
  [ -f "$d/CRC.JNL" ] && stage=$(sed -n 's/^STAGE \([A-Z]*\).*/\1/p' "$d/CRC.JNL")
  killed_in[$stage]=$(( ${killed_in[$stage]:-0} + 1 ))
  [ "$(in_use "$d")" = -1 ] && unusable_after_kill=$((unusable_after_kill + 1))
  out=$(cd "$d" && "$bin/prunedup" "$keep" </dev/null 2>&1)
  rc=$?
  grep -q "Interrupted trim" <<<"$out" && recovered=$((recovered + 1))
  if [ $rc -ne 0 ] && ! grep -q "Not enough records" <<<"$out"; then
    second_failed=$((second_failed + 1))
  fi
  got=$(in_use "$d")
  if [ "$got" != "$want" ]; then
    lost_runs=$((lost_runs + 1))
    [ "$got" -ge 0 ] && lost_total=$((lost_total + want - got)) || lost_total=$((lost_total + want))
  fi
  # CRC.BAK: the untrimmed database, or (after a trim that stood and one more
  # run) the trimmed one.
  if ! cmp -s "$d/CRC.BAK" "$orig/CRC.DAT" && ! cmp -s "$d/CRC.BAK" "$ref/CRC.DAT"; then
    bak_wrong=$((bak_wrong + 1))
  fi
  for left in CRC.JNL CRC.TMP CRC.SAV; do
    [ -e "$d/$left" ] && second_failed=$((second_failed + 1))
  done
done
stages=""
for s in none COPY SWAP REBUILD; do stages+=" $s ${killed_in[$s]:-0},"; done
echo "   killed with journal stage:${stages%,}; $finished_first runs ended before the kill"
echo "   CRC.DAT not a sound database right after the kill (before the next run): $unusable_after_kill"
echo "   second run: $recovered told of a recovery, $second_failed failed or left files"
echo "   records lost: $lost_total in $lost_runs runs; CRC.BAK not a complete database: $bak_wrong"
total_problems=$((second_failed + lost_runs + bak_wrong))

# --- Update -----------------------------------------------------------------
upd=$work/update-start
mkdir -p "$upd/bbs"
cp -r "$root/samples/msgbase/bbs/." "$upd/bbs/"
cp "$root/samples/msgbase/NETMAIL.CNF" "$upd/bbs/UPDATE.CNF"
cp "$root/samples/msgbase/NETMAIL.SYS" "$upd/"
for ((n = 1; n <= nodes; n++)); do printf 'secret\r\n' >"$upd/$(printf 'N%05d.NOD' "$n")"; done
# Old pointer files of other contents than a run writes.
(cd "$upd" && QP_DRIVE_C="$upd/bbs" CONFIG='C:\UPDATE.CNF' "$bin/update" /BUILD /NOSCREEN \
  >/dev/null </dev/null)
for f in "$upd"/*.PTR; do head -c "$(stat -c %s "$f")" /dev/zero | tr '\0' '\7' >"$f.old"; mv "$f.old" "$f"; done
rm -f "$upd"/NETMAIL.LOG "$upd"/bbs/NETMAIL.LOG

# "name hash" lines of the pointer files of directory $1.
pointer_hashes() { (cd "$1" && md5sum -- *.PTR 2>/dev/null | awk '{print $2, $1}'); }
# Counts the pointer files (hashes on standard input) that are neither as in
# the old hash list $1 nor as in the new one $2; with $1 empty, those not as
# in $2. A file the run makes new may be missing yet.
pointer_losses() {
  awk -v old="$1" -v new="$2" '
    FILENAME == old { was[$1] = $2; next }
    FILENAME == new { want[$1] = $2; next }
    { got[$1] = $2 }
    END {
      for (n in want) {
        present = (n in got)
        if (present && got[n] == want[n]) continue
        if (old != "" && (n in was) && present && got[n] == was[n]) continue
        if (old != "" && !(n in was) && !present) continue
        bad++
      }
      print bad + 0
    }' ${1:+"$1"} "$2" -
}

# Runs update $mode in $d (a fresh copy of $upd) with the rest of the command
# line as a prefix (a crash point, or the random kill).
update_in_fresh_copy() {
  d=$work/update-run
  rm -rf "$d"
  cp -r "$upd" "$d"
  (cd "$d" && export QP_DRIVE_C="$d/bbs" CONFIG='C:\UPDATE.CNF' && "$@")
}
# After a kill in $d: counts pointer files lost by the kill, runs update
# again, counts what is still wrong.
check_update_kill() {
  kills=$((kills + 1))
  lost_after_kill=$((lost_after_kill + $(pointer_hashes "$d" | pointer_losses "$old_hashes" "$new_hashes")))
  (cd "$d" && QP_DRIVE_C="$d/bbs" CONFIG='C:\UPDATE.CNF' "$bin/update" $mode \
    >/dev/null 2>&1 </dev/null) || rerun_failed=$((rerun_failed + 1))
  lost_after_rerun=$((lost_after_rerun + $(pointer_hashes "$d" | pointer_losses "" "$new_hashes")))
  compgen -G "$d/QP*.\$\$\$" >/dev/null && rerun_failed=$((rerun_failed + 1))
}

for mode in "/NOSCREEN" "/BUILD /NOSCREEN"; do
  newref=$work/update-new
  rm -rf "$newref"
  cp -r "$upd" "$newref"
  start=$(now_ms)
  (cd "$newref" && QP_DRIVE_C="$newref/bbs" CONFIG='C:\UPDATE.CNF' "$bin/update" $mode \
    >/dev/null </dev/null)
  clean_ms=$(( $(now_ms) - start + 5 ))
  old_hashes=$work/old.md5 new_hashes=$work/new.md5
  pointer_hashes "$upd" >"$old_hashes"
  pointer_hashes "$newref" >"$new_hashes"
  kills=0 lost_after_kill=0 lost_after_rerun=0 rerun_failed=0 last=0
  # Every file operation up to 150, then every 7th (the copies repeat
  # themselves), until a run ends before its crash point.
  for ((n = 1; ; n += (n < 150 ? 1 : 7))); do
    update_in_fresh_copy env QP_CRASH=$n "$bin/update" $mode >/dev/null 2>&1 </dev/null 2>/dev/null
    [ $? -eq 137 ] || break
    last=$n
    check_update_kill
  done
  for ((k = 1; k <= update_runs; k++)); do
    update_in_fresh_copy run_killed_after "$(random_below "$clean_ms")" "$bin/update" $mode
    check_update_kill
  done
  echo "== update $mode: $nodes nodes, killed at file operations 1..$last and $update_runs times at random"
  echo "   $kills kills: pointer files neither old nor new after the kill: $lost_after_kill;"
  echo "   after the second run: $lost_after_rerun wrong, $rerun_failed runs failed or left temporary files"
  total_problems=$((total_problems + lost_after_kill + lost_after_rerun + rerun_failed))
done

# --- Install ----------------------------------------------------------------
# Batch files carry the time they were made: compared without it.
same_but_stamp() {
  local stamp='[0-9][0-9]:[0-9][0-9]:[0-9][0-9] / [0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
  cmp -s <(sed "s|$stamp|STAMP|g" "$1") <(sed "s|$stamp|STAMP|g" "$2")
}
keys=$root/samples/install/demo_node.keys
inst=$work/install-start
mkdir -p "$inst"
cp "$root/samples/msgbase/bbs/PCB/CNAMES.@@@" "$inst/"
newref=$work/install-new
# The batch files hold the directory they were made in: every run is made in
# the same one.
install_here() {
  rm -rf "$work/install-run"
  cp -r "$inst" "$work/install-run"
  (cd "$work/install-run" && "$@" "$bin/install" <"$keys" >/dev/null 2>&1) 2>/dev/null
}
install_here
for f in "$work"/install-run/*.BAT; do printf 'REM installed earlier\r\n' >"$inst/$(basename "$f")"; done
install_here
mv "$work/install-run" "$newref"
kills=0 short=0
for ((n = 1; n <= 10000; n++)); do
  d=$work/install-run
  install_here env QP_CRASH=$n
  [ $? -eq 137 ] || break
  kills=$((kills + 1))
  for f in "$newref"/*.BAT "$newref/NETMAIL.CNF"; do
    name=$(basename "$f")
    [ -e "$d/$name" ] || { [ -e "$inst/$name" ] && short=$((short + 1)); continue; }
    same_but_stamp "$d/$name" "$f" || cmp -s "$d/$name" "$inst/$name" || short=$((short + 1))
  done
done
echo "== install (piped keys): killed at each of its $kills file operations"
echo "   batch files or NETMAIL.CNF neither old nor new after the kill: $short"
total_problems=$((total_problems + short))

echo
if [ "$total_problems" -eq 0 ]; then
  echo "crash.sh: nothing lost"
else
  echo "crash.sh: $total_problems problems"
  exit 1
fi
