#!/usr/bin/env bash
# A whole hub call on loopback: qpmodem is the hub's modem, axlecall answers on
# COM1 (the modem's line socket), qpnode calls as node NODE07 and asks for the
# transfer protocol G. The hub files of this folder are copied into DIR unless
# already there; the call leaves NETMAIL.SYS, NETMAIL.LOG, axlecall.out (the
# hub's screen), qpnode.out and qpmodem.log in DIR.
#
# Usage: demo_call.sh DIR [BIN_DIR]        (BIN_DIR: default build/bin)
# Environment: QP_DEMO_NODE (NODE07), QP_DEMO_PASSWORD (trustno1),
#              QP_DEMO_PROTOCOL (G), QP_DEMO_FUNCTION (0), QP_DEMO_PORT (any free)
# Exit code: axlecall's (0 when the node was accepted).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: demo_call.sh DIR [BIN_DIR]}
bin=$(cd "${2:-$here/../../build/bin}" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
for f in NETMAIL.CNF NETMAIL.SYS NODE07.NOD NODE12.NOD PROTOCOL.DAT _GLOBAL_.LOK NODE07.LOK; do
  [ -e "$dir/$f" ] || cp "$here/$f" "$dir/$f"
done

line="$dir/modem.line"
modem=""
hub=""
cleanup() {
  [ -n "$hub" ] && kill "$hub" 2>/dev/null || true
  [ -n "$modem" ] && kill "$modem" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The modem, on a free loopback port (or QP_DEMO_PORT); it logs the port it took.
. "$here/../demo_lib.sh"
if ! start_modem "$bin" "$line" "$dir/qpmodem.log" "${QP_DEMO_PORT:-0}"; then
  echo "demo_call: qpmodem did not start (see $dir/qpmodem.log)" >&2
  exit 1
fi
echo "demo_call: qpmodem listens on 127.0.0.1:$port, line $line"

# The hub: waits up to 5 minutes for the call.
(cd "$dir" && exec env QP_COM1="$line" "$bin/axlecall" 5 </dev/null >"$dir/axlecall.out" 2>&1) &
hub=$!
await_text "$dir/axlecall.out" "Waiting for a call" "$hub" || true

# The node calls.
echo "demo_call: qpnode calls as ${QP_DEMO_NODE:-NODE07}"
node_rc=0
QPNODE_PASSWORD="${QP_DEMO_PASSWORD:-trustno1}" "$bin/qpnode" "127.0.0.1:$port" \
  --id "${QP_DEMO_NODE:-NODE07}" --protocol "${QP_DEMO_PROTOCOL:-G}" --archive ZIP \
  --function "${QP_DEMO_FUNCTION:-0}" --address 7 --hold 2 \
  >"$dir/qpnode.out" 2>&1 || node_rc=$?

# An accepted hub ends by itself; a rejecting one would wait for the next call.
if [ "$node_rc" -ne 0 ]; then
  sleep 2
  kill "$hub" 2>/dev/null || true
fi
hub_rc=0
wait "$hub" || hub_rc=$?
hub=""

echo "---- the hub's screen (axlecall.out) ----"
cat "$dir/axlecall.out"
echo "---- the node (qpnode.out) ----"
cat "$dir/qpnode.out"
echo "----"
echo "demo_call: axlecall ended with $hub_rc, qpnode with $node_rc"
exit "$hub_rc"
