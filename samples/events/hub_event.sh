#!/bin/sh
# The hub's mail event as a shell script: what DC_HUB.BAT does, with the steps
# this suite provides run as its programs and the transfer done by lrzsz's
# rz and sz on the call AxleCall leaves up (through qpline on a qpmodem line).
# Run it in the Quillpost directory, as EV_HUB.BAT runs DC_HUB.BAT.
#
# Usage: hub_event.sh SYSTEMID MINUTES [CALLS]
#   SYSTEMID  this hub's system id (FORMCTL %1)
#   MINUTES   how long AXLECALL waits for calls, in all (AXLECALL %2)
#   CALLS     end after this many calls taken (default: until AXLECALL's time
#             is used up, as DC_HUB.BAT does)
# Environment: QP_COM1 the qpmodem line of COM1 (the COM port of NETMAIL.CNF);
#   QP_BIN a directory with the programs (default: the quillpost front command).
# The node's archive waits as <node id>.ZIP in this directory; the node's
# HUB.ZIP arrives in WORK/. Exit code 0, or 1 when a program is missing.
set -u

id=${1:?usage: hub_event.sh SYSTEMID MINUTES [CALLS]}
minutes=${2:?usage: hub_event.sh SYSTEMID MINUTES [CALLS]}
calls=${3:-0}
line=${QP_COM1:?QP_COM1 must name the qpmodem line}

qp() {
  if [ -n "${QP_BIN:-}" ]; then "$QP_BIN/$@"; else quillpost "$@"; fi
}
step() { echo "hub_event: $*"; }
for tool in rz sz; do
  command -v $tool >/dev/null || { echo "hub_event: $tool is missing (Debian package lrzsz)" >&2; exit 1; }
done

step "FORMCTL $id"
qp formctl "$id" </dev/null >/dev/null || exit 1
mkdir -p WORK
rm -f WORK/HUB.ZIP WORK/NODE.ZIP
step "UPDATE /BUILD /NOSCREEN"
qp update /BUILD /NOSCREEN </dev/null >/dev/null

taken=0
while :; do
  step "AXLECALL $minutes"
  qp axlecall "$minutes" </dev/null >>axlecall.out 2>&1
  rc=$?
  step "  -> errorlevel $rc"
  # 99: the time is used up (or F1). Any other failure ends the event too:
  # without a validated node there is nothing to transfer.
  [ $rc -ne 0 ] && break

  qp queryctl /FUNCTION </dev/null >/dev/null
  function=$?
  qp queryctl /PROTOCOL </dev/null >/dev/null
  protocol=$?
  node=$(qp showctl </dev/null | sed -n 's/^ Connect Id: //p')
  step "  node $node, protocol $protocol, function $function"

  # The node's archive goes out as NODE.ZIP (AXLEKIT /NAME); with none
  # waiting the node gets an empty one.
  [ -f "$node.ZIP" ] || : >"$node.ZIP"
  cp "$node.ZIP" WORK/NODE.ZIP
  ok=no
  if [ $protocol -ge 26 ] || [ $protocol -lt 2 ]; then
    # Zmodem: receive HUB.ZIP from the node first, then send NODE.ZIP.
    step "  rz: receiving HUB.ZIP"
    if (cd WORK && qp qpline --line "$line" -- rz -b -q); then
      step "  sz: sending NODE.ZIP"
      (cd WORK && qp qpline --line "$line" -- sz -b -q NODE.ZIP) && ok=yes
    fi
  else
    step "  no transfer program here for protocol $protocol"
  fi
  qp qpline --line "$line" --hangup    # LINEMAN O: off line

  if [ $ok = yes ] && [ -f WORK/HUB.ZIP ]; then
    # AXLEKIT /DELETE: the node has its archive; PKUNZIP and POSTKIT would
    # unpack and toss HUB.ZIP here.
    rm -f "$node.ZIP" WORK/NODE.ZIP
    step "  received WORK/HUB.ZIP ($(wc -c <WORK/HUB.ZIP) bytes)"
    step "  UPDATE /NOSCREEN"
    qp update /NOSCREEN </dev/null >/dev/null
  else
    # RENAME_PACKET: the node's archive stays for its next call.
    step "  transfer failed; $node.ZIP kept for the next call"
    rm -f WORK/HUB.ZIP WORK/NODE.ZIP
  fi

  taken=$((taken + 1))
  [ "$calls" -gt 0 ] && [ $taken -ge "$calls" ] && break
  # The packets are built again here (FORMCTL, POSTKIT /BUILD, PACKAGE).
  qp formctl "$id" </dev/null >/dev/null
done
step "$taken call(s) taken"
exit 0
