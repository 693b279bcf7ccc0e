#!/bin/sh
# A hub's event and a node's event talking, both with this suite's programs,
# on loopback: the hub's qpmodem and hub_event.sh (FormCtl, Update, AxleCall,
# QueryCtl, rz/sz through qpline), the node's qpmodem, whose phone book
# turns the hub's number into the hub's modem, and node_event.sh (FormCtl,
# Update, LeafCall, QueryCtl, sz/rz through qpline). Each side's archive is
# made of random bytes; at the end both sides' logs, NETMAIL.SYS and the
# archives' checksums are shown.
#
# Usage: demo_node_event.sh DIR [BIN_DIR]        (BIN_DIR: default build/bin)
# DIR gets hub/ and node/ (made afresh). With QP_DEMO_CUT_BYTES=N the node's
# first send is cut after N bytes, as a line that fails midway: the node's
# event calls again and the second call moves the archives. Exit code 0 when
# the node was accepted and both archives arrived unchanged.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
samples=$here/..
dir=${1:?usage: demo_node_event.sh DIR [BIN_DIR]}
bin=$(cd "${2:-$here/../../build/bin}" && pwd)
cut=${QP_DEMO_CUT_BYTES:-0}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
hub=$dir/hub
node=$dir/node
rm -rf "$hub" "$node" "$dir/cut"
mkdir -p "$hub/bbs" "$node/bbs"

# Both systems: the sample settings and conferences. The hub lets NODE07 in
# with the password trustno1; the node keeps that password in HUB01.NOD.
for side in "$hub" "$node"; do
  cp -r "$samples/msgbase/bbs/." "$side/bbs/"
  cp "$samples/msgbase/NETMAIL.CNF" "$side/"
done
cp "$samples/axlecall/NODE07.NOD" "$samples/axlecall/PROTOCOL.DAT" "$hub/"
printf 'trustno1\r\n' >"$node/HUB01.NOD"
# The mail waiting for each side: NODE07.ZIP at the hub, HUB01.ZIP at the node.
head -c 48000 /dev/urandom >"$hub/NODE07.ZIP"
head -c 64000 /dev/urandom >"$node/HUB01.ZIP"
cp "$hub/NODE07.ZIP" "$dir/sent_to_node.zip"
cp "$node/HUB01.ZIP" "$dir/sent_to_hub.zip"

hub_modem=""
node_modem=""
event=""
cleanup() {
  [ -n "$event" ] && stop_event
  [ -n "$hub_modem" ] && kill "$hub_modem" 2>/dev/null || true
  [ -n "$node_modem" ] && kill "$node_modem" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

. "$samples/demo_lib.sh"
start_modem "$bin" "$hub/modem.line" "$hub/qpmodem.log" ||
  { echo "demo_node_event: the hub's qpmodem did not start" >&2; exit 1; }
hub_modem=$modem
hub_port=$port
# The node's modem: the number FormCtl keeps (555-0142) rings the hub.
rm -f "$node/modem.line"
"$bin/qpmodem" --listen 127.0.0.1:0 --line "$node/modem.line" \
  --dial "555-0142=127.0.0.1:$hub_port" 2>"$node/qpmodem.log" &
node_modem=$!
await_text "$node/qpmodem.log" "listening on" "$node_modem" ||
  { echo "demo_node_event: the node's qpmodem did not start" >&2; exit 1; }
echo "demo_node_event: the hub's modem listens on 127.0.0.1:$hub_port; the node's modem dials 555-0142 there"

# A cut transfer: the node's first sz stops after $cut bytes.
path=$PATH
if [ "$cut" -gt 0 ]; then
  mkdir -p "$dir/cut"
  real_sz=$(command -v sz)
  cat >"$dir/cut/sz" <<EOF
#!/bin/sh
if [ ! -f "$dir/cut/done" ]; then
  : >"$dir/cut/done"
  echo "demo_node_event: the line fails after $cut bytes of HUB.ZIP" >&2
  # dd passes each block on at once (head would hold the first in its buffer).
  sh -c 'echo \$\$ >"\$0"; exec "\$@"' "$dir/cut/pid" "$real_sz" "\$@" |
    { dd bs=1 count=$cut status=none; kill -9 "\$(cat "$dir/cut/pid")" 2>/dev/null; }
  exit 1
fi
exec "$real_sz" "\$@"
EOF
  chmod +x "$dir/cut/sz"
  path=$dir/cut:$PATH
fi

calls=1
[ "$cut" -gt 0 ] && calls=2
(cd "$hub" && QP_DRIVE_C="$hub/bbs" QP_BIN=$bin QP_COM1=$hub/modem.line \
  exec sh "$here/hub_event.sh" HUB01 5 $calls) >"$hub/event.out" 2>&1 &
event=$!
await_text "$hub/axlecall.out" "Waiting for a call" "$event" || true

echo "demo_node_event: NODE07's event calls HUB01"
node_rc=0
(cd "$node" && PATH=$path QP_DRIVE_C="$node/bbs" QP_BIN=$bin QP_COM1=$node/modem.line \
  sh "$here/node_event.sh" NODE07 HUB01 555-0142 5 Z 0) >"$node/event.out" 2>&1 || node_rc=$?
end_event $node_rc

show_sys() { # the fields of NETMAIL.SYS a sysop checks after the call
  (cd "$1" && "$bin/showctl" </dev/null | grep -E 'System Id|Connect Id|Start Call|System type|Connect BPS|Phone Num|Protocol|Archive|Function|Start Run' || true)
}
for side in hub node; do
  echo "---- the $side's event ($side/event.out) ----"
  cat "$dir/$side/event.out"
  echo "---- the $side's activity log ($side/NETMAIL.LOG) ----"
  tr -d '\r' <"$dir/$side/NETMAIL.LOG"
  echo "---- the $side's NETMAIL.SYS ----"
  show_sys "$dir/$side"
done
result=0
show_archives "$dir" || result=1
echo "demo_node_event: hub event ended with $event_rc, node event with $node_rc"
[ $event_rc = 0 ] && [ $node_rc = 0 ] || result=1
exit $result
