#!/usr/bin/env bash
# Builds everything with its tests in build/ and runs the whole suite.
# Extra arguments go to ctest (for example -L peer, or -R Trace).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build router operator mqtt
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --timeout 300 -j"$jobs" "$@" </dev/null
