#!/bin/sh
# A whole mail event on loopback, both sides: qpmodem is the hub's modem, the
# hub runs hub_event.sh (FormCtl, Update, AxleCall, QueryCtl, the transfer with
# rz/sz through qpline, Update), and node NODE07 calls with node_call.sh
# (qpnode, then sz/rz). Each side's archive is made of random bytes; at the end
# the sizes and checksums of both archives are shown on both sides.
#
# Usage: demo_event.sh DIR [BIN_DIR]        (BIN_DIR: default build/bin)
# DIR gets hub/ and node/ (made afresh). QP_DEMO_PASSWORD (trustno1) is the
# password the node gives. Exit code 0 when the node was accepted and both
# archives arrived unchanged.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
samples=$here/..
dir=${1:?usage: demo_event.sh DIR [BIN_DIR]}
bin=$(cd "${2:-$here/../../build/bin}" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
hub=$dir/hub
node=$dir/node
rm -rf "$hub" "$node"
mkdir -p "$hub/bbs" "$node"

# The hub: settings and conferences of the samples, NODE07 allowed to call
# (password trustno1) with Zmodem.
cp -r "$samples/msgbase/bbs/." "$hub/bbs/"
cp "$samples/msgbase/NETMAIL.CNF" "$samples/axlecall/NODE07.NOD" "$samples/axlecall/PROTOCOL.DAT" "$hub/"
export QP_DRIVE_C="$hub/bbs"
# The mail waiting for each side: the node's archive at the hub, HUB.ZIP at the node.
head -c 48000 /dev/urandom >"$hub/NODE07.ZIP"
head -c 64000 /dev/urandom >"$node/HUB.ZIP"
cp "$hub/NODE07.ZIP" "$dir/sent_to_node.zip"
cp "$node/HUB.ZIP" "$dir/sent_to_hub.zip"

modem=""
event=""
cleanup() {
  [ -n "$event" ] && stop_event
  [ -n "$modem" ] && kill "$modem" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

line=$hub/modem.line
. "$samples/demo_lib.sh"
start_modem "$bin" "$line" "$hub/qpmodem.log" ||
  { echo "demo_event: qpmodem did not start (see $hub/qpmodem.log)" >&2; exit 1; }
echo "demo_event: qpmodem listens on 127.0.0.1:$port"

# The hub's event: one call, at most 5 minutes.
(cd "$hub" && QP_BIN=$bin QP_COM1=$line exec sh "$here/hub_event.sh" HUB01 5 1) >"$hub/event.out" 2>&1 &
event=$!
await_text "$hub/axlecall.out" "Waiting for a call" "$event" || true

echo "demo_event: NODE07 calls and hands the call to sz/rz"
node_rc=0
(cd "$node" && QP_BIN=$bin QPNODE_PASSWORD=${QP_DEMO_PASSWORD:-trustno1} sh "$here/node_call.sh" NODE07 "127.0.0.1:$port") \
  >"$node/call.out" 2>&1 || node_rc=$?
end_event $node_rc

echo "---- the hub's event (hub/event.out) ----"
cat "$hub/event.out"
echo "---- the node's call (node/call.out) ----"
cat "$node/call.out"
result=0
show_archives "$dir" || result=1
echo "demo_event: hub event ended with $event_rc, node call with $node_rc"
[ $event_rc = 0 ] && [ $node_rc = 0 ] || result=1
exit $result
