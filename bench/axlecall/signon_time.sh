#!/usr/bin/env bash
# Sign-on time of accepted calls on loopback against the least that the
# protocol's marks allow. After the hub's OK the node's packet is acknowledged
# at the first 5-second mark after that second (the hub's NAK has used the
# mark of the second it started in), and the node acknowledges the answer at
# the mark 5 seconds later, for the same reason: so the least end of the
# exchange is M + 5, M the first multiple of 5 above the second of the OK.
# Reports per call the node's end time minus that least end, and the hub's
# own "AxleCall signon time" line.
# Usage: bench/axlecall/signon_time.sh [CALLS]   (default 5)
source "$(dirname "$0")/common.sh"
calls=${1:-5}
start_modem
worst=0
for i in $(seq "$calls"); do
  cp "$root/samples/axlecall/NETMAIL.SYS" "$work/NETMAIL.SYS"
  rm -f "$work/axlecall.out"
  (cd "$work" && exec env QP_COM1="$line" "$bin/axlecall" 2 </dev/null >"$work/axlecall.out" 2>&1) &
  hub=$!
  for _ in $(seq 100); do
    grep -q "Waiting for a call" "$work/axlecall.out" 2>/dev/null && break
    sleep 0.05
  done
  QPNODE_PASSWORD=trustno1 "$bin/qpnode" "127.0.0.1:$port" --id NODE07 --timing --quiet \
    >"$work/qpnode.out" 2>"$work/qpnode.err" || { cat "$work/qpnode.err"; exit 1; }
  wait "$hub" || { echo "axlecall ended with $?"; cat "$work/axlecall.out"; exit 1; }
  hub_time=$(sed -n 's/.*AxleCall signon time: *//p' "$work/axlecall.out" | tail -1)
  slack=$(awk '/qpnode timing:/ {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); t[kv[1]] = kv[2] }
      ok_second = int(t["ok"]); m = (int(ok_second / 5) + 1) * 5;
      printf "%.3f %.3f", t["answer_acked"] - (m + 5), (m + 5) - t["ok"] }' "$work/qpnode.err")
  set -- $slack
  printf "call %d: hub sign-on %s s, least allowed %.3f s, node done %+.3f s after the least\n" \
    "$i" "$hub_time" "$2" "$1"
  worst=$(awk -v w="$worst" -v s="$1" 'BEGIN { print (s > w ? s : w) }')
  sleep 1  # the modem sees the node hang up
done
printf "worst: %.3f s beyond the least the marks allow\n" "$worst"
