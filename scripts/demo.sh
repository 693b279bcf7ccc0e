#!/usr/bin/env bash
# The demonstration: builds the suite, then runs it on sample data in
# demo-run/ (made afresh each time):
#   1. a hub takes a node's call on loopback: qpmodem is the hub's modem,
#      axlecall answers on COM1, qpnode calls as node NODE07;
#   2. the batch-file steps after the call: queryctl for the protocol and the
#      function, showctl on NETMAIL.SYS, the activity log;
#   2b. a whole mail event: the hub's event script (formctl, update, axlecall,
#      queryctl, the archives moved with rz/sz through qpline, update) takes
#      NODE07's call, which qpnode hands to sz/rz; both archives are checked;
#   3. update writes the node's pointer file from the sample conferences, and
#      peekpost dumps a sample packet;
#   4. prunedup trims a generated CRC database, crccheck checks the result;
#   5. install sets up a node from piped answers and writes its batch files;
#   6. the day's calls of both hubs as a table and as a page (demo-run/report.html).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
echo "== Building the suite (build/bin)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target axlecall update peekpost queryctl showctl \
  qp_install_prog prunedup qpmodem qpnode qpline formctl crcgen crccheck qpsysop >/dev/null
bin=$root/build/bin
run=$root/demo-run
rm -rf "$run"
mkdir -p "$run/hub" "$run/crc" "$run/node"

# Runs a program that ends with an errorlevel and shows it, as a batch file
# would see it.
errorlevel() {
  local rc=0
  "$@" || rc=$?
  echo "   -> errorlevel $rc"
}

echo
echo "== 1. A hub takes a node's call over the virtual modem"
bash samples/axlecall/demo_call.sh "$run/hub" "$bin"

echo
echo "== 2. The hub's batch file asks what the call settled"
cd "$run/hub"
errorlevel "$bin/queryctl" /PROTOCOL </dev/null
errorlevel "$bin/queryctl" /FUNCTION </dev/null
"$bin/showctl" </dev/null
echo "-- the activity log (NETMAIL.LOG):"
tr -d '\r' <NETMAIL.LOG
cd "$root"

echo
echo "== 2b. A whole mail event: the call, the identification, both archives moved"
sh samples/events/demo_event.sh "$run/event" "$bin"

echo
echo "== 3. Update writes NODE07's pointer file; PeekPost dumps a packet"
bash samples/msgbase/demo_update.sh "$run/hub" "$bin"

echo
echo "== 4. PruneDup keeps the last 9,000 of 10,000 CRC records"
"$bin/crcgen" --dir "$run/crc" --records 10000 --deleted 5 --duplicates 5 --seed 7
cd "$run/crc"
errorlevel "$bin/prunedup" 9000 </dev/null
"$bin/crccheck"
cd "$root"

echo
echo "== 5. Install sets up a node from piped answers (then runs FormCtl and Update)"
cp samples/msgbase/bbs/PCB/CNAMES.@@@ "$run/node/"
cd "$run/node"
errorlevel "$bin/install" <"$root/samples/install/demo_node.keys" >install.out
# From FormCtl on, without Update's per-conference progress.
sed -n '/Executing FORMCTL/,$p' install.out | tr '\r' '\n' | grep -v -E '^\([0-9 ]+\)$|^$'
echo "-- files written:"
ls
echo "-- NETMAIL.CNF:"
tr -d '\r' <NETMAIL.CNF
cd "$root"

echo
echo "== 6. The sysop's view: the day's calls from the modem's and the hub's logs"
"$bin/qpsysop" calls --call-log "$run/hub/calls.jsonl" --log "$run/hub/NETMAIL.LOG" \
  --call-log "$run/event/hub/calls.jsonl" --log "$run/event/hub/NETMAIL.LOG"
"$bin/qpsysop" report --call-log "$run/hub/calls.jsonl" --log "$run/hub/NETMAIL.LOG" \
  --call-log "$run/event/hub/calls.jsonl" --log "$run/event/hub/NETMAIL.LOG" -o "$run/report.html"

echo
echo "Done. Everything the programs wrote is in demo-run/."
