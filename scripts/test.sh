#!/usr/bin/env bash
# Installs what is needed, builds the Debug configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; then builds the tests of the
# threaded modules (rt, mux, ws, net, logging) with ThreadSanitizer and runs
# them again; last, every test once more in the Release configuration, the
# build that users run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(bash scripts/jobs.sh)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$(nproc)"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$(nproc)"

cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$(nproc)"
