# Shell functions the demonstration scripts share (POSIX sh; sourced).

# start_modem BIN LINE LOG [PORT]: starts qpmodem on 127.0.0.1 (PORT, default
# any free one) with its line socket LINE and its log in LOG; sets $modem (its
# process id) and $port (the port it took); its call log is calls.jsonl beside
# LOG. Returns 1 when it did not start.
start_modem() {
  rm -f "$2"
  "$1/qpmodem" --listen "127.0.0.1:${4:-0}" --line "$2" --call-log "${3%/*}/calls.jsonl" 2>"$3" &
  modem=$!
  port=""
  for _ in $(seq 50); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$3")
    [ -n "$port" ] && [ -S "$2" ] && return 0
    kill -0 "$modem" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# await_text FILE TEXT PID: waits up to 10 seconds until FILE shows TEXT, or
# until the process PID has ended.
await_text() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_event: ends the hub's event whose script runs as $event: the program it
# runs (AxleCall waiting for the next call), then the script.
stop_event() {
  for pid in $(ps -o pid= --ppid "$event" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  kill "$event" 2>/dev/null || true
}

# end_event NODE_RC: waits until the hub's event ($event) has ended, ending it
# first when the node's side failed (NODE_RC not 0: a hub that did not take
# the call waits for the next one). Sets $event_rc to the event's exit code
# and clears $event.
end_event() {
  if [ "$1" != 0 ]; then
    sleep 2
    stop_event
  fi
  event_rc=0
  wait "$event" || event_rc=$?
  event=""
}

# show_archive LABEL FILE: one line with FILE's size and checksum.
show_archive() {
  if [ -f "$2" ]; then
    printf '  %-34s %7s bytes  %s\n' "$1" "$(wc -c <"$2")" "$(sha256sum <"$2" | cut -c1-16)"
  else
    printf '  %-34s missing\n' "$1"
  fi
}

# show_archives DIR: the archives of an event in DIR (hub/, node/), as sent
# (DIR/sent_to_hub.zip, DIR/sent_to_node.zip) and as received (hub/WORK/HUB.ZIP,
# node/WORK/NODE.ZIP), and whether each arrived unchanged. Returns 1 when one
# did not.
show_archives() {
  archives_dir=$1
  archives_ok=0
  echo "---- the archives ----"
  show_archive "HUB.ZIP sent by the node" "$archives_dir/sent_to_hub.zip"
  show_archive "HUB.ZIP received by the hub" "$archives_dir/hub/WORK/HUB.ZIP"
  show_archive "NODE.ZIP sent by the hub" "$archives_dir/sent_to_node.zip"
  show_archive "NODE.ZIP received by the node" "$archives_dir/node/WORK/NODE.ZIP"
  for pair in "sent_to_hub.zip hub/WORK/HUB.ZIP" "sent_to_node.zip node/WORK/NODE.ZIP"; do
    set -- $pair
    if [ ! -f "$archives_dir/$2" ]; then
      echo "  $2 was not received"
      archives_ok=1
    elif cmp -s "$archives_dir/$1" "$archives_dir/$2"; then
      echo "  $2 matches what was sent"
    else
      echo "  $2 DIFFERS from what was sent"
      archives_ok=1
    fi
  done
  return $archives_ok
}
