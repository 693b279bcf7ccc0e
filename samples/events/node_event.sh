#!/bin/sh
# The node's mail event as a shell script: what DC_NODE.BAT does, with the
# steps this suite provides run as its programs and the transfer done by
# lrzsz's sz and rz on the call LeafCall leaves up (through qpline on the
# node's qpmodem line). Run it in the node's Quillpost directory, as
# EV_NODE.BAT runs DC_NODE.BAT.
#
# Usage: node_event.sh SYSTEMID HUBID NUMBER MINUTES [PROTOCOL [FUNCTION]]
#   SYSTEMID  this node's system id                       (DC_NODE %1)
#   HUBID     the hub to call; HUBID.NOD holds the password (%2)
#   NUMBER    the hub's number; the modem's phone book dials it (%3)
#   MINUTES   LeafCall's time out, for all calls together   (%4)
#   PROTOCOL  the protocol asked for (default Z)            (%5)
#   FUNCTION  the external function asked for (default 0)   (%6)
# Environment: QP_COM1 the qpmodem line of COM1 (the COM port of NETMAIL.CNF);
#   QP_BIN a directory with the programs (default: the quillpost front
#   command); QP_NODE_CALLS the most calls the event makes (default 3).
# The node's packed mail waits as HUBID.ZIP (PACKAGE makes it); the hub's
# NODE.ZIP arrives in WORK/. Exit code 0 when the archives moved, 1 when the
# event ended without (LeafCall's 99, or QP_NODE_CALLS failed transfers), 2
# when a program is missing.
set -u

usage="usage: node_event.sh SYSTEMID HUBID NUMBER MINUTES [PROTOCOL [FUNCTION]]"
id=${1:?$usage}
hub=${2:?$usage}
number=${3:?$usage}
minutes=${4:?$usage}
protocol=${5:-Z}
function=${6:-0}
line=${QP_COM1:?QP_COM1 must name the qpmodem line}
max_calls=${QP_NODE_CALLS:-3}

qp() {
  if [ -n "${QP_BIN:-}" ]; then "$QP_BIN/$@"; else quillpost "$@"; fi
}
step() { echo "node_event: $*"; }
for tool in rz sz; do
  command -v $tool >/dev/null || { echo "node_event: $tool is missing (Debian package lrzsz)" >&2; exit 2; }
done

# Leftovers of an aborted event.
rm -f HUB.ZIP
mkdir -p WORK
rm -f WORK/HUB.ZIP WORK/NODE.ZIP

step "FORMCTL $id $hub $number $protocol $function"
qp formctl "$id" "$hub" "$number" "$protocol" "$function" </dev/null >/dev/null || exit 2
# POSTKIT /E and PACKAGE pack the node's mail into $hub.ZIP here.
step "UPDATE /NOSCREEN"
qp update /NOSCREEN </dev/null >/dev/null
[ -f "$hub.ZIP" ] || : >"$hub.ZIP"
mv "$hub.ZIP" HUB.ZIP

calls=0
result=1
while [ $calls -lt "$max_calls" ]; do
  # POLL_HUB
  calls=$((calls + 1))
  rm -f WORK/NODE.ZIP
  step "LEAFCALL $minutes (call $calls)"
  qp leafcall "$minutes" </dev/null >>leafcall.out 2>&1
  rc=$?
  step "  -> errorlevel $rc"
  [ $rc -ge 99 ] && break

  qp queryctl /FUNCTION </dev/null >/dev/null
  settled_function=$?
  # 1 or more: LINEMAN H holds the line while the hub extracts.
  qp queryctl /PROTOCOL </dev/null >/dev/null
  settled=$?
  step "  protocol $settled, function $settled_function"

  ok=no
  if [ $settled -ge 26 ] || [ $settled -lt 2 ]; then
    # Zmodem: the node sends HUB.ZIP first, then receives NODE.ZIP.
    step "  sz: sending HUB.ZIP"
    if qp qpline --line "$line" -- sz -b -q HUB.ZIP; then
      step "  rz: receiving NODE.ZIP"
      (cd WORK && qp qpline --line "$line" -- rz -b -q) && ok=yes
    fi
  else
    step "  no transfer program here for protocol $settled"
    break
  fi
  if [ $ok = no ]; then
    # IF Errorlevel = 1 Goto POLL_HUB: LeafCall hangs up and calls again.
    step "  transfer failed; calling again"
    continue
  fi

  # CONTINUE
  qp qpline --line "$line" --hangup    # LINEMAN O: off line
  rm -f HUB.ZIP
  # PKUNZIP -o NODE.ZIP and POSTKIT /I toss the hub's mail here; NODE.ZIP is
  # left in WORK/ to be looked at.
  step "  received WORK/NODE.ZIP ($(wc -c <WORK/NODE.ZIP) bytes)"
  step "  UPDATE /NOSCREEN"
  qp update /NOSCREEN </dev/null >/dev/null
  [ -f "$hub.NEW" ] && cp "$hub.NEW" "$hub.HUB"
  rm -f "$hub.SYS"
  result=0
  break
done

# END: mail that did not go out waits for the next event.
if [ -f HUB.ZIP ]; then
  mv HUB.ZIP "$hub.ZIP"
  step "$hub.ZIP kept for the next event"
fi
step "$calls call(s) made"
exit $result
