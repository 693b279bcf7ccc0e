#!/usr/bin/env bash
# Hostile load on a 4-line hunt group: honest nodes while silent callers,
# slow callers and a reconnect flood come from one and from several
# addresses (hostile_load.py says what each scenario does and reports).
# Usage: bench/vmodem/hostile_load.sh [seconds per scenario] [qpmodem options...]
# Uses the programs in $QP_BIN_DIR (default build/bin); builds them if absent.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${QP_BIN_DIR:-build/bin}
if [ ! -x "$bin/qpmodem" ] || [ ! -x "$bin/axlecall" ] || [ ! -x "$bin/qpnode" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j6 --target qpmodem axlecall qpnode >/dev/null
fi
seconds=${1:-60}
shift || true
exec python3 bench/vmodem/hostile_load.py --bin "$(cd "$bin" && pwd)" \
  --samples samples/axlecall --seconds "$seconds" -- "$@"
