#!/usr/bin/env bash
# Installs what is needed, builds the Release configuration and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(bash scripts/jobs.sh)
cmake --preset release
cmake --build --preset release -j "$jobs"
exe=build/release/customer/nebu-bridge-customer
if [ -x "$exe" ]; then
  exec "$exe" "$@"
fi
echo "The window program is not part of this build yet: the libraries, tests and benchmarks are built in build/release."
