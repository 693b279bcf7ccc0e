#!/usr/bin/env bash
# The demonstration: builds the suite and runs it on sample data in demo-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
echo "Built the suite in build/bin."
