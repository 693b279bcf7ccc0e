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
