#!/usr/bin/env bash
# Update and PeekPost on the sample conferences, run in DIR.
# Usage: samples/msgbase/demo_update.sh DIR [BIN_DIR]
# The sample BBS (conference list and message bases) goes to DIR/bbs, which is
# drive C: for the programs; Update reads its settings from C:\UPDATE.CNF so
# that a NETMAIL.CNF already in DIR stays as it is. DIR's own NETMAIL.SYS (the
# record of a hub call) and *.NOD node files are used when present, otherwise
# the samples' copies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: demo_update.sh DIR [BIN_DIR]}
bin=${2:-$here/../../build/bin}
mkdir -p "$dir/bbs"
dir=$(cd "$dir" && pwd)
bin=$(cd "$bin" && pwd)
cp -r "$here/bbs/." "$dir/bbs/"
cp "$here/NETMAIL.CNF" "$dir/bbs/UPDATE.CNF"
[ -f "$dir/NETMAIL.SYS" ] || cp "$here/NETMAIL.SYS" "$dir/"
compgen -G "$dir/*.[Nn][Oo][Dd]" >/dev/null || cp "$here"/*.NOD "$dir/"
cp "$here/SAMPLE.PKT" "$dir/"
export QP_DRIVE_C="$dir/bbs" CONFIG='C:\UPDATE.CNF'
cd "$dir"

echo "== update: pointers for the system of the last call (conferences with a base shown)"
"$bin/update" </dev/null | tr '\r' '\n' | grep -v -E '^\([0-9 ]+\)$|^$' || true
echo
echo "== update /BUILD /NOSCREEN: every node's pointer file"
"$bin/update" /BUILD /NOSCREEN </dev/null | sed -E 's/^\.+//' | grep -v '^$' || true
echo
for ptr in *.PTR; do
  printf '%s: %s bytes, first pointers:' "$ptr" "$(stat -c %s "$ptr")"
  od -A n -t d4 -N 16 "$ptr"
done
echo
echo "== peekpost SAMPLE.PKT"
"$bin/peekpost" SAMPLE.PKT </dev/null | tr '\r' '\n' | grep -v '^$' || true
echo "-- head of MESSAGES.OUT:"
head -n 16 MESSAGES.OUT | tr -d '\r'
