#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh machine of this kind
# (Debian). Does nothing when everything is there already.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The small-terminal test runs the hub in a terminal of a chosen size.
command -v tmux >/dev/null || need+=(tmux)
# The mail event's transfer step (the demonstration and its test): rz and sz.
command -v rz >/dev/null && command -v sz >/dev/null || need+=(lrzsz)
# The fuzz targets and the sanitizer runs: clang with libFuzzer's runtime.
if [ "${QP_SETUP_FUZZ:-0}" = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-14-dev)
fi
# The benchmarks (bench/): Google Benchmark, SQLite for PruneDup's comparison
# and python3 for the page check of bench/compare_outputs.sh.
if [ "${QP_SETUP_BENCH:-0}" = 1 ]; then
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
  command -v python3 >/dev/null || need+=(python3)
  command -v strace >/dev/null || need+=(strace)  # bench/update/run.sh's SYSCALLS=1
fi
if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  $sudo apt-get update -qq && $sudo apt-get install -y -qq "${need[@]}"
fi
# The hub report's browser test (scripts/test.sh asks for it): Debian's
# chromium, headless. Where it cannot be installed the test says so and is
# skipped; nothing else needs it.
if [ "${QP_SETUP_BROWSER:-0}" = 1 ] && ! command -v chromium >/dev/null; then
  echo "Installing: chromium"
  { $sudo apt-get update -qq && $sudo apt-get install -y -qq chromium; } ||
    echo "setup: chromium could not be installed: the report's browser test will be skipped" >&2
fi
