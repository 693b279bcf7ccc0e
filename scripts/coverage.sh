#!/usr/bin/env bash
# Builds everything with clang's source-based coverage (build-cov/), runs the
# whole test suite (unit and end-to-end: the programs the end-to-end tests
# start write their counts too) and prints line and branch coverage per
# folder of src/ and tools/. The merged profile stays in build-cov/cov/.
# Usage: scripts/coverage.sh [ctest arguments, e.g. -R Platform]
set -euo pipefail
cd "$(dirname "$0")/.."
QP_SETUP_FUZZ=1 scripts/setup.sh
build=$(realpath -m "${QP_COV_BUILD_DIR:-build-cov}")
jobs=${QP_JOBS:-$(nproc)}
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)
# The counts' file is built in: the end-to-end tests start programs with an
# environment of their own, without LLVM_PROFILE_FILE. %p: one file per
# process; %m: merged per binary.
raw="$build/cov/raw"
flags="-fprofile-instr-generate=$raw/%p-%m.profraw -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQP_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate=$raw/%p-%m.profraw" >/dev/null
cmake --build "$build" -j"$jobs"

rm -rf "$build/cov" && mkdir -p "$raw"
status=0
ctest --test-dir "$build" -j"$jobs" "$@" >"$build/cov/ctest.log" 2>&1 || status=$?
find "$raw" -name '*.profraw' >"$build/cov/raw.list"
# A program a test kills while it writes its counts leaves a cut file: it is
# skipped (with a warning), the rest merged.
"$profdata" merge -sparse -failure-mode=all -f "$build/cov/raw.list" -o "$build/cov/all.profdata"

# Every executable built: the programs in bin/ and the test binaries.
objects=()
while IFS= read -r bin; do objects+=(-object "$bin"); done < <(
  find "$build" -type f -perm -u+x \( -path "$build/bin/*" -o -name '*_test' \) | sort -u)
"$cov" export -summary-only -instr-profile="$build/cov/all.profdata" "${objects[@]}" \
  -ignore-filename-regex='(/usr/|/tests/|/fuzz/|/bench/|/build)' >"$build/cov/summary.json"

python3 - "$build/cov/summary.json" "$PWD" <<'PY'
import json, os, sys
summary, root = sys.argv[1], sys.argv[2] + "/"
folders = {}
for data in json.load(open(summary))["data"]:
    for f in data["files"]:
        path = f["filename"].replace(root, "")
        parts = path.split("/")
        if parts[0] not in ("src", "tools") or len(parts) < 3:
            continue
        # src/platform/serial is a layer of its own; other folders by their first level.
        depth = 3 if parts[1] == "platform" and parts[2] == "serial" and len(parts) > 3 else 2
        key = "/".join(parts[:depth])
        s = f["summary"]
        t = folders.setdefault(key, [0, 0, 0, 0])
        t[0] += s["lines"]["covered"]; t[1] += s["lines"]["count"]
        t[2] += s["branches"]["covered"]; t[3] += s["branches"]["count"]
def pct(a, b):
    return f"{100.0 * a / b:6.1f} %" if b else "     - "
print(f"{'folder':<24}{'lines':>10}{'covered':>10}{'branches':>10}{'covered':>10}")
total = [0, 0, 0, 0]
for key in sorted(folders):
    t = folders[key]
    total = [x + y for x, y in zip(total, t)]
    print(f"{key:<24}{t[1]:>10}{pct(t[0], t[1]):>10}{t[3]:>10}{pct(t[2], t[3]):>10}")
print(f"{'all':<24}{total[1]:>10}{pct(total[0], total[1]):>10}{total[3]:>10}{pct(total[2], total[3]):>10}")
PY
if [ "$status" != 0 ]; then
  grep -A30 'tests FAILED' "$build/cov/ctest.log" || true
  echo "coverage: some tests failed (see $build/cov/ctest.log); the figures count what ran"
  exit "$status"
fi
