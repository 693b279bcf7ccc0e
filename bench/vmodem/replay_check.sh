#!/usr/bin/env bash
# Records honest and rejected calls through a 2-line hunt group and replays
# every recording against the same, unchanged hub: each must match (0).
# Usage: bench/vmodem/replay_check.sh [calls] [--load BUSY_LOOPS]
# Uses the programs in $QP_BIN_DIR (default build/bin).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${QP_BIN_DIR:-build/bin}
calls=${1:-16}
shift || true
exec python3 bench/vmodem/replay_check.py --bin "$(cd "$bin" && pwd)" \
  --samples samples/axlecall --calls "$calls" "$@"
