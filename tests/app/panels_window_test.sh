#!/usr/bin/env bash
# The window's panels in the real program under Xvfb, against the test relay:
#
#   panels_window_test.sh PROGRAM TECHNICIAN X11_CLOSE SHOT_DIR
#
# PROGRAM is nebu-bridge-customer, TECHNICIAN nebu-loopback-technician (the
# test relay with a technician's side), X11_CLOSE the window manager's close.
# The technician waits under a token of its own, so the customer's tunnel
# stands with nobody on the other side. In order:
#   1. an idle window: the "Getting started" card (light theme), and below
#      it the idle hint, all of it without scrolling at the default size;
#   2. Start: the session reaches the relay, the relay card says "waiting for
#      technician" (screenshot, light theme);
#   3. Copy token puts the token with its "-r1" on the clipboard (xclip);
#   4. the theme button switches to dark (screenshot);
#   5. "Fix now" with a fake adb in the tools folder, and "Get USB driver"
#      without PowerShell, each leave their result in the Details "ADB" row
#      (screenshots; the Diagnostics report, read with xclip, says the same);
#   6. the window closes normally.
# The places clicked are where the panels draw their buttons in a 1000 x 760
# window in these states.
set -euo pipefail

program=$1
technician=$2
x11_close=$3
shots=$4
mkdir -p "$shots"

top=$(mktemp -d /tmp/nebu-panels-test.XXXXXX)
# Every folder of the run lies under a user's name in Cyrillic, Greek and
# Han, as on a customer's PC; the Details rows show them.
work="$top/Дмитрий Ωμέγα 张伟"
mkdir -p "$work"
xvfb_pid=
app_pid=
tech_pid=
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  # Polling the phone list starts a real adb server on the configured port.
  if [ -n "${adb_port:-}" ]; then adb -P "$adb_port" kill-server >/dev/null 2>&1 || true; fi
  if [ -n "$tech_pid" ]; then kill "$tech_pid" 2>/dev/null || true; wait "$tech_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$top"
}
trap cleanup EXIT

# shellcheck source=../support/window_test_lib.sh
source "$(dirname "$0")/../support/window_test_lib.sh"

fail() {
  echo "FAIL (panels): $*" >&2
  for f in "$work"/out "$work"/err "$work"/tech.out; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  [ -f "$log" ] && { echo "--- log" >&2; tail -n 40 "$log" >&2; }
  exit 1
}

# A command that fails outside a check ends the test under `set -e`: it
# says which, instead of ending the test without a word.
trap 'echo "FAIL (panels): line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR

isolate_environment
mkdir -p "$work/path"
# No PowerShell anywhere on PATH (none exists here; this makes sure).
export PATH="$work/path:/usr/bin:/bin"
log="$work/config/NebuBridge/logs/nebu-bridge.log"

start_xvfb

# The relay, with a technician for another customer.
"$technician" "techniciansOwnToken0123" >"$work/tech.out" 2>&1 &
tech_pid=$!
wait_until 10 grep -q '^relay_url ' "$work/tech.out" || fail "no test relay"
relay_url=$(awk '/^relay_url / {print $2; exit}' "$work/tech.out")

token="panelsTestCustomer-0123456789"
adb_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$program" "$work/bin/"
cat >"$work/bin/nebu-bridge.json" <<EOF
{"relay_url": "$relay_url", "token": "$token", "adb_port": $adb_port, "manage_adb": false, "theme": "light"}
EOF

"$work/bin/$(basename "$program")" --renderer sdlr >"$work/out" 2>"$work/err" &
app_pid=$!

log_has() { grep -q -- "$1" "$log" 2>/dev/null; }
clipboard() { xclip -o -selection clipboard 2>/dev/null; }

# The window once it stands: found, still the same window half a second
# later, and with its geometry read (on a busy machine the window can be
# gone again between the first sight of it and the next look).
settled_window() {
  local first
  first=$(window_id)
  [ -n "$first" ] || return 1
  sleep 0.5
  wid=$(window_id)
  [ "$wid" = "$first" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$wid" 2>/dev/null)"
  [ -n "${WIDTH:-}" ]
}
wait_until 30 settled_window || fail "no window"
# Moves to a place of the window, lets a frame see the pointer there, clicks.
click() {
  xdotool mousemove $((X + $1)) $((Y + $2))
  sleep 0.3
  xdotool click 1
  sleep 0.5
}
# Wheel over the main panel: 4 scrolls up, 5 down.
scroll() {
  xdotool mousemove $((X + 500)) $((Y + 450))
  sleep 0.2
  local i
  for ((i = 0; i < 10; i++)); do xdotool click "$1"; done
  sleep 0.6
}
# A screenshot without a tooltip: a click on the header's empty middle first
# (without a window manager the window sees pointer moves only with a
# button event, so a tooltip would stay where the last click left it).
shot() {
  xdotool mousemove $((X + 500)) $((Y + 30)) click 1
  sleep 0.6
  import -window "$wid" "$shots/$1.png"
  echo "screenshot: $shots/$1.png"
}
# The support report, through the Diagnostics button.
report() {
  click 942 635
  clipboard
}
# A notice shows for 2 s under the Start/Stop row and moves what lies below
# it: clicks there wait until it has gone.
settle() { sleep 2.2; }

# 1. Idle.
wait_until 10 log_has "customer app started" || fail "the window did not start"
wait_seconds 30 window_drawn || fail "the window stays black"
sleep 0.5
[ "$(clipboard)" = "$token" ] || fail "the first frame's copy is not the bare token: $(clipboard)"
shot panels-1-idle-getting-started
# No scroll bar grip at the main panel's right edge, beside the repair row.
[ "$(pixel "$shots/panels-1-idle-getting-started.png" 980 550)" = "f4f6f9" ] ||
  fail "the idle main panel needs a scroll bar at the default size"
scroll 5
shot panels-1b-idle-hint
scroll 4

# 2. Start: the tunnel stands, nobody on the technician's side.
click 77 340
wait_until 20 log_has "relay connection established" || fail "the session did not reach the relay"
wait_until 10 log_has "peer_online=false" || fail "no presence event"
sleep 1
shot panels-2-running-light
r=$(report)
grep -q '^tunnel: Connected · ' <<<"$r" || fail "report: not connected: $r"
grep -q '^region: Some(0)$' <<<"$r" || fail "report: no active relay: $r"
grep -q -- "$token" <<<"$r" && fail "the support report holds the token"

# 3. Copy token.
click 908 247
[ "$(clipboard)" = "$token-r1" ] || fail "Copy token gave '$(clipboard)', not '$token-r1'"

# 4. Dark.
click 935 35
sleep 0.5
shot panels-3-running-dark
click 935 35 # back to Auto, then Light: the rest in the light look
click 935 35

# 5. Fix now with a fake adb that finds no phone, then Get USB driver.
tools="$work/config/NebuBridge/platform-tools"
[ -x "$tools/adb" ] || fail "no platform-tools in $tools"
cat >"$tools/adb.fake" <<'EOF'
#!/bin/sh
case "$*" in
  *devices*) printf 'List of devices attached\n\n' ;;
esac
exit 0
EOF
chmod +x "$tools/adb.fake"
mv "$tools/adb.fake" "$tools/adb"
settle
click 61 522
r=""
fixed() { r=$(report); grep -q '^adb: external ADB could not start: port [0-9]*: no authorized phone' <<<"$r"; }
wait_until 20 fixed || fail "Fix now left no result: $r"
settle
click 52 576 # open Details
scroll 5
shot panels-4-fix-now-details
scroll 4

settle
click 177 522
r=""
driver() { r=$(report); grep -q '^adb: external Driver download failed: cannot run PowerShell: ' <<<"$r"; }
wait_until 20 driver || fail "Get USB driver left no result: $r"
settle
[ -f "$work/config/NebuBridge/usb-driver/READ-ME-FIRST.txt" ] || fail "no instruction file in the driver folder"
scroll 5
shot panels-5-usb-driver-details

# 6. A normal close.
"$x11_close" "$wid" || fail "could not send the close message"
rc=0
wait "$app_pid" || rc=$?
app_pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after a normal close"
echo "ok: panels"
