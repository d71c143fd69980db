#!/usr/bin/env bash
# Installs what is needed, builds the Release configuration and opens the
# window (arguments are passed on to the program).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(bash scripts/jobs.sh)
cmake --preset release
cmake --build --preset release -j "$jobs" --target nebu-bridge-customer
exec build/release/customer/nebu-bridge-customer "$@"
