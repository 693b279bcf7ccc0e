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

# start_modem [qpmodem options...]: sets $port and $modem_pid.
start_modem() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    rm -f "$line"
    "$bin/qpmodem" --listen "127.0.0.1:$port" --line "$line" "$@" 2>>"$work/qpmodem.log" &
    modem_pid=$!
    for _ in $(seq 50); do
      [ -S "$line" ] && break
      kill -0 "$modem_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -S "$line" ] && kill -0 "$modem_pid" 2>/dev/null; then
      pids+=("$modem_pid")
      return 0
    fi
  done
  echo "qpmodem did not start" >&2
  exit 1
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
