# Shared pieces of the window tests under Xvfb; sourced by the test scripts.
# A script defines `work` (its temporary folder) and `fail MESSAGE` before it
# calls these.

# Polls `cmd` every 100 ms for up to $1 seconds.
wait_until() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts an X server of its own on a free display (extra arguments go to
# Xvfb), sets xvfb_pid and exports DISPLAY. The server does not reset when
# its last client leaves: the polls for the window (xwininfo) come and go
# while the program starts, and a program that connects during such a reset
# is refused and finds no display.
start_xvfb() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset "$@" 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  wait_until 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# A home, configuration and temp folder inside $work, and none of the
# variables that would change which renderer or folders the program picks.
isolate_environment() {
  mkdir -p "$work/home" "$work/config" "$work/tmp" "$work/bin"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp"
  unset APPDATA LOCALAPPDATA SSH_CONNECTION XRDP_SESSION NEBU_BRIDGE_RENDERER SDL_VIDEODRIVER WAYLAND_DISPLAY || true
  # The drivers SDL loads for the window (the X libraries, Mesa) leave
  # allocations behind when they are unloaded, where no suppression can name
  # them; the program's own code has its leak checks in test_app and
  # test_launch.
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
}

# Top-level windows by their exact title (xdotool's search cannot read the
# UTF-8 titles of SDL's message boxes). The first match is kept while the
# whole listing is read: a reader that quits early makes the writer die of
# SIGPIPE, which `pipefail` turns into a failure (and `set -e` into a silent
# end of the test) whenever a second line matches.
window_titled() {
  xwininfo -root -tree 2>/dev/null | awk -v title="\"$1\": " 'index($0, title) && !found { print $1; found = 1 }' || true
}
window_id() { window_titled "TARNO ADB ZOLT"; }
have_window() { [ -n "$(window_id)" ]; }

# The colour of one pixel of a screenshot as six hexadecimal digits.
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6 | tr 'A-F' 'a-f'; }

# The colour of one pixel of the screen as it is now.
screen_pixel() {
  import -window root "$work/peek.png" 2>/dev/null && pixel "$work/peek.png" "$1" "$2"
}

# Polls `cmd` every 100 ms for up to $1 seconds of time, for commands that
# take long themselves (a screenshot takes a quarter of a second).
wait_seconds() {
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS <= end)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Whether the screen pixel ($1, $2) has the colour $3.
pixel_is() { [ "$(screen_pixel "$1" "$2")" = "$3" ]; }

# Whether the window (X and Y from xdotool's geometry) shows its first
# frame: SDL's new window stays black until the program has built its font
# atlas and drawn, which takes a good second on a busy machine in a
# sanitizer build. The central panel's margin is never black.
window_drawn() {
  case "$(screen_pixel $((X + 8)) $((Y + 300)))" in
    "" | 000000) return 1 ;;
  esac
}
