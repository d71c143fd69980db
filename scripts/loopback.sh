#!/usr/bin/env bash
# The whole path on one machine: starts the test relay and our acceptor as the
# technician's side on loopback, points a copy of the program at them through
# a portable settings file in a temporary folder (with configuration and data
# folders of its own, so yours are not touched), and prints the adb command
# that reaches this PC's ADB server through the tunnel. Closing the window
# ends it all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(bash scripts/jobs.sh)
cmake --preset release
cmake --build --preset release -j "$jobs" --target nebu-bridge-customer nebu-loopback-technician

tmp=$(mktemp -d "${TMPDIR:-/tmp}/nebu-loopback-XXXXXX")
technician_pid=
cleanup() {
  if [ -n "$technician_pid" ]; then kill "$technician_pid" 2>/dev/null || true; fi
  # The program leaves its ADB server running, as it always does; this one
  # runs from the temporary folder and goes with it.
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$tmp"/*) kill "${p#/proc/}" 2>/dev/null || true ;; esac
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

token="loopback-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
build/release/tests/nebu-loopback-technician "$token" >"$tmp/technician.txt" &
technician_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$tmp/technician.txt")" -ge 2 ] && break
  sleep 0.1
done
relay_url=$(sed -n 's/^relay_url //p' "$tmp/technician.txt")
adb_command=$(sed -n '/^adb /p' "$tmp/technician.txt")
if [ -z "$relay_url" ] || [ -z "$adb_command" ]; then
  echo "the technician side did not start" >&2
  exit 1
fi

mkdir -p "$tmp/app" "$tmp/config"
cp build/release/customer/nebu-bridge-customer "$tmp/app/"
cat >"$tmp/app/nebu-bridge.json" <<JSON
{"relay_url": "$relay_url", "token": "$token", "autostart": true}
JSON

echo "relay on loopback: $relay_url"
echo "once the window shows the session running, the technician's side reaches"
echo "this PC's ADB server through the tunnel with:"
echo
echo "    $adb_command"
echo
XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" "$tmp/app/nebu-bridge-customer" "$@"
