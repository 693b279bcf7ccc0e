#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan (build-fuzz/) and
# runs each for SECONDS seconds on its committed seed corpus, JOBS at a time;
# the targets whose coverage still grows after minutes (the handshake, the
# line reader, the modem's result lines and the whole modem line) run
# QP_FUZZ_GROWING_FACTOR (default 4) times as long, the rest go flat within
# seconds.
# Seeds: fuzz/<folder>/corpus/<target without fuzz_>/. Logs and new corpus
# entries go to build-fuzz/runs/<target>/; a crash, leak or time-out leaves
# its input in artifacts/ there and makes the script fail.
# Usage: scripts/fuzz.sh [SECONDS=20] [JOBS=6] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${2:-6}
shift $(($# > 2 ? 2 : $#)) || true
build=$(realpath -m "${QP_FUZZ_BUILD_DIR:-build-fuzz}")
QP_SETUP_FUZZ=1 scripts/setup.sh

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQP_FUZZ=ON -DQP_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"

# Targets: fuzz/<folder>/ builds fuzz_* into build-fuzz/fuzz/; targets named
# *_fuzz land in build-fuzz/bin/.
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_* "$build"/bin/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin")")
  done
fi

growing=" fuzz_handshake fuzz_read_line fuzz_modem_lines fuzz_line_modem "
factor=${QP_FUZZ_GROWING_FACTOR:-4}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local target=$1 dir bin time=$seconds
  [[ $growing == *" $target "* ]] && time=$((seconds * factor))
  local name=${target#fuzz_}
  name=${name%_fuzz}
  bin=$build/fuzz/$target
  [ -x "$bin" ] || bin=$build/bin/$target
  dir=$build/runs/$target
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local seeds
  seeds=$(ls -d "$PWD"/fuzz/*/corpus/"$name" 2>/dev/null | head -1 || true)
  if "$bin" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
      "$dir/corpus" ${seeds:+"$seeds"} >"$dir/log" 2>&1; then
    local execs
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
    echo "$target: ok, ${execs:-?} executions in ${time}s"
  else
    echo "$target: FAILED (see $dir/log)"
    return 1
  fi
}
export -f run_one
export build seconds growing factor

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
