#!/usr/bin/env bash
# The real window under Xvfb, one scenario per run:
#
#   window_test.sh SCENARIO PROBE X11_CLOSE SHOT_DIR
#
#   open-sdlr, open-ogl3, open-auto   the window opens with that renderer, the
#                                     marker says so; a close through the
#                                     window manager's message ends with 0 and
#                                     deletes the marker
#   fallback                          an X server without GLX: ogl3 pinned
#                                     fails with exit 2 and the error file;
#                                     auto in a remote session tries ogl3
#                                     first and falls back to sdlr
#   no-display                        no DISPLAY, no Wayland, and SDL's
#                                     offscreen driver asked for: every
#                                     renderer fails, error file, exit 2
#   start-stop                        Start and Stop against the test relay
#   long-box                          the watchdog child's no-window box, its
#                                     longest text, fits a 1024 px screen
#   unwritable-temp                   a temp folder that takes no files (so no
#                                     marker): the window stands past both
#                                     watchdogs' 30 seconds and closes with 0
#   text-sdlr-ogl3                    sdlr draws the header and the central
#                                     panel pixel for pixel as ogl3 does
#
# Each scenario starts its own X server on a free display (Xvfb -displayfd)
# and works in a temporary folder of its own (HOME, XDG_CONFIG_HOME, TMPDIR,
# and a copy of the probe, whose folder is the launch folder).
set -euo pipefail

scenario=$1
probe=$2
x11_close=$3
shots=$4
mkdir -p "$shots"

work=$(mktemp -d /tmp/nebu-window-test.XXXXXX)
xvfb_pid=
app_pid=
adb_port=
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [ -n "$adb_port" ]; then adb -P "$adb_port" kill-server >/dev/null 2>&1 || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../support/window_test_lib.sh
source "$(dirname "$0")/../support/window_test_lib.sh"

fail() {
  echo "FAIL ($scenario): $*" >&2
  for f in "$work"/out "$work"/err; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

prepare() {
  isolate_environment
  cp "$probe" "$work/bin/"
}

run_probe() {
  "$work/bin/$(basename "$probe")" "$@" >"$work/out" 2>"$work/err" &
  app_pid=$!
}

marker() { echo "$work/tmp/nebu-bridge-window-$app_pid.ok"; }
marker_says() { [ -f "$(marker)" ] && [ "$(cat "$(marker)")" = "$1" ]; }
error_file="$work/bin/nebu-bridge-startup-error.txt"

# Waits for the window, lets it draw, and takes a screenshot named $1.
await_window() {
  wait_until 30 marker_says "window created" || fail "no marker"
  wait_until 10 have_window || fail "no window on $DISPLAY"
  eval "$(xdotool getwindowgeometry --shell "$(window_id)")"
  wait_seconds 30 window_drawn || fail "the window stays black"
  sleep 0.3
  import -window root "$shots/$1.png"
  echo "screenshot: $shots/$1.png"
}

# The window manager's size hints name the window's minimum.
has_minimum_size() {
  xprop -id "$(window_id)" WM_NORMAL_HINTS | grep -q "program specified minimum size: 780 by 560" ||
    fail "no minimum size of 780 by 560 in WM_NORMAL_HINTS: $(xprop -id "$(window_id)" WM_NORMAL_HINTS)"
}

# Closes the window as a window manager would and expects exit code 0.
close_window() {
  "$x11_close" "$(window_id)" || fail "could not send the close message"
  local rc=0
  wait "$app_pid" || rc=$?
  app_pid_done=$app_pid
  app_pid=
  [ "$rc" -eq 0 ] || fail "exit code $rc after a normal close"
  [ ! -e "$work/tmp/nebu-bridge-window-$app_pid_done.ok" ] || fail "marker left after the close"
  [ ! -e "$error_file" ] || fail "error file after a good start"
}

box_id() { window_titled "TARNO ADB ZOLT 0.1.0"; }
# Clicks the box's OK button, centred 26 pixels above its bottom edge (SDL's
# X11 message box takes no synthetic Enter without a window manager).
dismiss_box() {
  local info x y w h
  info=$(xwininfo -id "$(box_id)")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  xdotool mousemove $((x + w / 2)) $((y + h - 26)) click 1
}
have_box() { [ -n "$(box_id)" ]; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }

# Expects the probe to end with exit code 2 and the error file. With a
# display the error box comes first: it is photographed ($1) and dismissed
# with Enter, as a user would.
expect_failure() {
  local rc=0
  if [ -n "${DISPLAY:-}" ]; then
    wait_until 20 have_box || fail "no error box"
    sleep 0.5
    import -window root "$shots/$1.png"
    echo "screenshot: $shots/$1.png"
    dismiss_box
  fi
  wait_until 20 ended || fail "still running"
  wait "$app_pid" || rc=$?
  [ "$rc" -eq 2 ] || fail "exit code $rc, not 2"
  [ -f "$error_file" ] || fail "no error file"
  grep -q "the window could not be created" "$error_file" || fail "error file without its heading"
  grep -q "the window could not be created" "$work/err" || fail "no message on standard error"
  [ "$(cat "$work/tmp/nebu-bridge-window-$app_pid.ok")" = "already reported" ] || fail "marker not 'already reported'"
  app_pid=
}

log_has() { grep -q -- "$1" "$work/config/NebuBridge/logs/nebu-bridge.log" 2>/dev/null; }

# A free TCP port on loopback (nothing listens there when the probe starts).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

prepare
case "$scenario" in
  open-sdlr | open-ogl3)
    start_xvfb
    run_probe --renderer "${scenario#open-}"
    await_window "window-${scenario#open-}"
    has_minimum_size
    close_window
    ;;
  open-auto)
    start_xvfb
    run_probe
    await_window "window-auto"
    # The first frame put the token on the clipboard, exactly as stored.
    if command -v xclip >/dev/null; then
      token=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["token"])' \
        "$work/config/NebuBridge/config.json")
      [ "$(xclip -o -selection clipboard)" = "$token" ] || fail "the clipboard does not hold the token"
    fi
    # The central panel's margin shows the palette's background.
    [ "$(pixel "$shots/window-auto.png" $((X + 8)) $((Y + 300)))" = "f4f6f9" ] || fail "light background is not #f4f6f9"
    # The theme button (top right) goes Auto, Light, then Dark. On a busy
    # machine two clicks can reach the window before one frame and count as
    # one: it is clicked until the dark look shows, at most twice round.
    dark=
    for _ in 1 2 3 4 5 6; do
      xdotool mousemove $((X + 930)) $((Y + 31)) click 1
      if wait_seconds 3 pixel_is $((X + 8)) $((Y + 300)) 121418; then dark=1; break; fi
    done
    [ -n "$dark" ] || fail "dark background is not #121418: $(screen_pixel $((X + 8)) $((Y + 300)))"
    sleep 0.3
    import -window root "$shots/window-auto-dark.png"
    echo "screenshot: $shots/window-auto-dark.png"
    close_window
    ;;
  fallback)
    start_xvfb -extension GLX
    run_probe --renderer ogl3
    expect_failure "error-box-ogl3-without-glx"
    grep -q "^ogl3: window could not be created with ogl3: " "$error_file" || { cat -A "$error_file"; fail "no ogl3 line in the error file"; }
    rm -f "$error_file"

    # A remote session puts OpenGL first; without GLX it fails and the GPU
    # renderer (SDL's software renderer here) takes over.
    touch "$error_file"
    SSH_CONNECTION="10.0.0.1 50000 10.0.0.2 22" run_probe
    await_window "window-fallback-to-sdlr"
    close_window
    ;;
  no-display)
    unset DISPLAY
    run_probe
    expect_failure
    grep -q "^sdlr: window could not be created with sdlr: " "$error_file" || fail "no sdlr line"
    grep -q "^ogl3: window could not be created with ogl3: " "$error_file" || fail "no ogl3 line"
    rm -f "$error_file"
    SDL_VIDEODRIVER=offscreen run_probe --renderer sdlr
    expect_failure
    grep -q 'offscreen' "$error_file" || fail "the offscreen driver is not named"
    ;;
  start-stop)
    start_xvfb
    adb_port=$(free_port)
    run_probe --renderer sdlr --test-relay --adb-port "$adb_port"
    await_window "start-stop-1-stopped"
    eval "$(xdotool getwindowgeometry --shell "$(window_id)")"
    # The Start button, then the Stop button beside it, inside the window
    # (where the main panel draws them in the Stopped phase).
    START_X=77 START_Y=340 STOP_X=195 STOP_Y=340
    xdotool mousemove $((X + START_X)) $((Y + START_Y)) click 1
    wait_until 20 log_has "relay connection established" || fail "the session did not reach the relay"
    sleep 0.5
    import -window root "$shots/start-stop-2-running.png"
    log_has "start requested" || fail "no 'start requested'"
    xdotool mousemove $((X + STOP_X)) $((Y + STOP_Y)) click 1
    wait_until 20 log_has "session stopped" || fail "the session did not stop"
    sleep 0.5
    import -window root "$shots/start-stop-3-stopped-again.png"
    log_has "stop requested" || fail "no 'stop requested'"
    close_window
    ;;
  long-box)
    start_xvfb
    # A launcher that never shows a window and has the watchdog as its child;
    # the watchdog ends it at once (seconds 0) and shows its box.
    sh -c '"$0" --startup-watchdog $$ "$1" "$2" 0 & wait' "$work/bin/$(basename "$probe")" \
      "$error_file" "$work/tmp/no-marker.ok" >"$work/out" 2>"$work/err" &
    app_pid=$!
    wait_until 20 have_box || fail "no error box"
    sleep 0.5
    import -window root "$shots/error-box-no-window.png"
    echo "screenshot: $shots/error-box-no-window.png"
    info=$(xwininfo -id "$(box_id)")
    box_x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    box_w=$(awk '/Width:/ {print $2}' <<<"$info")
    echo "box: ${box_w} px wide at x=${box_x}"
    [ "$box_w" -le 1024 ] || fail "the box is $box_w px wide, more than a 1024 px screen"
    [ "$box_x" -ge 0 ] || fail "the box starts off the screen (x=$box_x)"
    grep -q "no window after 30 seconds" "$error_file" || fail "no error file from the watchdog"
    dismiss_box
    wait_until 10 bash -c '! xwininfo -root -tree 2>/dev/null | grep -q "\"TARNO ADB ZOLT 0.1.0\": "' ||
      fail "the box did not close"
    app_pid=
    ;;
  unwritable-temp)
    start_xvfb
    # Nobody, root included, can create a file in /proc: the marker cannot be
    # written, as in a temp folder that the user may not write.
    TMPDIR=/proc run_probe --renderer sdlr
    wait_until 30 have_window || fail "no window on $DISPLAY"
    for _ in $(seq 34); do
      ended && fail "the window was ended although it stood"
      sleep 1
    done
    have_window || fail "the window is gone"
    import -window root "$shots/window-unwritable-temp.png"
    echo "screenshot: $shots/window-unwritable-temp.png"
    close_window
    ;;
  text-sdlr-ogl3)
    # Fixed settings, so that both windows show the same words; the long
    # relay address wraps the log's start line (for the screenshots).
    cat >"$work/bin/nebu-bridge.json" <<EOF
{"relay_url": "wss://relay.with-a-long-name-so-the-start-line-wraps.nebu-bridge.example/customer/tunnel", "token": "textTestCustomer-0123456789", "manage_adb": false, "theme": "light"}
EOF
    start_xvfb
    for r in ogl3 sdlr; do
      run_probe --renderer "$r"
      await_window "text-$r"
      # The notice after the first frame's copy changes the token button's
      # label for 2 s: both shots come after it.
      sleep 2.5
      import -window root "$shots/text-$r.png"
      eval "$(xdotool getwindowgeometry --shell "$(window_id)")"
      # The header and the central panel (the log's lines carry times).
      convert "$shots/text-$r.png" -crop "1000x600+$X+$Y" +repage "$work/top-$r.png"
      close_window
    done
    differing=$(compare -metric AE -fuzz 10% "$work/top-ogl3.png" "$work/top-sdlr.png" "$shots/text-diff.png" 2>&1 || true)
    echo "pixels that differ between sdlr and ogl3: $differing"
    [ "$differing" -le 20 ] || fail "sdlr draws $differing pixels unlike ogl3 (see $shots/text-diff.png)"
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "ok: $scenario"
