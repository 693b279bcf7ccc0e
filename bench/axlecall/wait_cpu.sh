#!/usr/bin/env bash
# CPU use of an axlecall waiting for a call: qpmodem on loopback, axlecall
# answering on its line, nobody calling; CPU time (utime + stime from
# /proc/PID/stat) over SECONDS of waiting (default 30), after a 3 s settle.
# Usage: bench/axlecall/wait_cpu.sh [SECONDS]
source "$(dirname "$0")/common.sh"
seconds=${1:-30}
start_modem
(cd "$work" && exec env QP_COM1="$line" "$bin/axlecall" 10 </dev/null >"$work/axlecall.out" 2>&1) &
hub=$!
pids+=("$hub")
for _ in $(seq 100); do
  grep -q "Waiting for a call" "$work/NETMAIL.LOG" 2>/dev/null && break
  sleep 0.1
done
sleep 3
before=$(cpu_seconds "$hub")
t0=$(date +%s.%N)
sleep "$seconds"
after=$(cpu_seconds "$hub")
t1=$(date +%s.%N)
awk -v a="$before" -v b="$after" -v t0="$t0" -v t1="$t1" 'BEGIN {
  wall = t1 - t0; cpu = b - a;
  printf "axlecall waiting: %.2f s CPU in %.1f s = %.3f%% of one core\n", cpu, wall, 100 * cpu / wall }'
