#!/bin/sh
# The node's side of a mail event's call, for trying a hub: qpnode calls and
# identifies itself, then hands the call to lrzsz as DC_NODE.BAT hands it to
# its transfer program: sz sends HUB.ZIP (the node's packed mail), rz receives
# the hub's NODE.ZIP into WORK/. Run it in the node's directory.
#
# Usage: node_call.sh NODEID HOST:PORT [PROTOCOL]
# Environment: QPNODE_PASSWORD the node's password; QP_BIN a directory with the
#   programs (default: the quillpost front command).
# Exit code: qpnode's (the hub's return code when it did not accept the node),
#   or the transfer's (0 when both archives moved).
set -u

id=${1:?usage: node_call.sh NODEID HOST:PORT [PROTOCOL]}
hub=${2:?usage: node_call.sh NODEID HOST:PORT [PROTOCOL]}
protocol=${3:-Z}

qp() {
  if [ -n "${QP_BIN:-}" ]; then "$QP_BIN/$@"; else quillpost "$@"; fi
}
[ -f HUB.ZIP ] || { echo "node_call: no HUB.ZIP to send" >&2; exit 1; }
mkdir -p WORK
rm -f WORK/NODE.ZIP
qp qpnode "$hub" --id "$id" --protocol "$protocol" --archive ZIP --quiet \
  -- sh -c 'sz -b -q HUB.ZIP && cd WORK && rz -b -q'
