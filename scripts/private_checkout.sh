#!/usr/bin/env bash
# Runs the test command from a fresh clone under a directory only its owner
# may enter (mode 0700), as a new user cloning into their home would: as the
# calling user and, when that is root, also as an unprivileged user (made
# once, "qpci"), so that a test which needs another user's view of the
# files is seen to pass or to skip with its reason.
# Usage: scripts/private_checkout.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bundle=$(mktemp --suffix=.bundle)
trap 'rm -f "$bundle"' EXIT
git bundle create "$bundle" HEAD 2>/dev/null
chmod 644 "$bundle"

run_private() {  # runs as the current user
  local private
  private=$(mktemp -d)  # 0700
  echo "== private checkout as $(id -un): $private"
  git clone -q "$1" "$private/q"
  (cd "$private/q" && scripts/test.sh)
  rm -rf "$private"
}

run_private "$bundle"
if [ "$(id -u)" = 0 ]; then
  id qpci >/dev/null 2>&1 || useradd -m qpci
  su qpci -s /bin/bash -c "$(declare -f run_private); run_private '$bundle'"
fi
