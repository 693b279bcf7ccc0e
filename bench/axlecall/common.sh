# Shared by the hub-call benchmark scripts: sample hub files in a fresh
# directory, qpmodem on a free loopback port, and cleanup at exit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${QP_BIN_DIR:-$root/build/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/qp-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for f in "$root"/samples/axlecall/*; do
  case "$f" in *.sh) ;; *) cp "$f" "$work/" ;; esac
done
line="$work/modem.line"

# start_modem [qpmodem options...]: a modem on a free loopback port; sets $port.
start_modem() {
  rm -f "$line"
  "$bin/qpmodem" --listen 127.0.0.1:0 --line "$line" "$@" 2>>"$work/qpmodem.log" &
  pids+=("$!")
  port=""
  for _ in $(seq 50); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/qpmodem.log")
    [ -n "$port" ] && [ -S "$line" ] && return 0
    sleep 0.1
  done
  echo "qpmodem did not start" >&2
  exit 1
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
