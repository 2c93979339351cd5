# Sourced by the client's shell tests (tray, pkexec, the window tests, the session test's client
# round): a private X server and tray, the client's windows as the X tools see them, and the
# polling of tests/lib/checks.sh.
GUI_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$GUI_LIB_DIR/../lib/checks.sh"

# start_xvfb WORKDIR SIZE: a private X server (its pid joins the caller's pids array), so that
# clicks and the tray never meet another test's windows; exports DISPLAY. -displayfd reports
# the display number the server chose. Returns non-zero when it does not come up.
start_xvfb() {
  local work=$1 size=$2
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  until_true 60 test -s "$work/display" || return 1
  export DISPLAY=":$(head -n1 "$work/display")"
}

# start_tray WORKDIR TRAYER_ARGS...: a tray panel on the display (its pid joins pids). Returns
# once the panel owns the tray selection, so that a client started next finds the tray; a
# panel that ends before it does is started again. Non-zero, with what the panel and the X
# server printed, when there is no tray within the limit.
tray_owned() { python3 "$GUI_LIB_DIR/xwin.py" tray-owned; }
start_tray() {
  local work=$1 tray=""
  shift
  local end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ]; do
    if [ -z "$tray" ] || ! kill -0 "$tray" 2>/dev/null; then
      [ -z "$tray" ] || echo "--- the tray panel ended; starting it again" >>"$work/trayer.log"
      trayer "$@" >>"$work/trayer.log" 2>&1 &
      tray=$!
      pids+=("$tray")
    fi
    tray_owned 2>>"$work/trayer.log" && return 0
    sleep 0.2
  done
  echo "no tray panel on $DISPLAY within a minute (load $(cut -d' ' -f1-3 /proc/loadavg)); the panel:" >&2
  ps -o pid,stat,etime,time,wchan:24,args -p "$tray" >&2
  echo "--- its output:" >&2
  cat "$work/trayer.log" >&2
  echo "--- the X server's output:" >&2
  cat "$work/xvfb.log" >&2 2>/dev/null
  return 1
}

# gui_test_begin NAME TOOLS...: a tray test's start: a skip (exit 77) without an X display, a
# failure when one of TOOLS is missing; then its work folder in work (/tmp/cea-NAME.XXXXXX), the
# folder $artifacts made, pids emptied and gui_test_cleanup as the EXIT trap.
gui_test_begin() {
  local name=$1 tool
  shift
  if [ -z "${DISPLAY:-}" ]; then
    echo "SKIPPED: DISPLAY is not set; the tray test needs an X display (scripts/test.sh starts Xvfb)"
    exit 77
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
  done
  work=$(mktemp -d "/tmp/cea-$name.XXXXXX")
  mkdir -p "$artifacts"
  pids=()
  trap gui_test_cleanup EXIT
}

# gui_test_cleanup: the EXIT trap of the tray tests: ends the processes in pids and removes $work.
gui_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

# private_home WORKDIR: HOME, configuration and runtime folders of the test's own.
private_home() {
  export HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_RUNTIME_DIR=$1/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# start_fake_agent WORKDIR FAKEAGENT [ARGS...]: the fake agent for the client to poll (its pid
# joins pids), its output in WORKDIR/agent.out; exports CEA_CONNECT_AGENT_URL. Returns non-zero
# when it does not come up.
start_fake_agent() {
  "$2" "${@:3}" >"$1/agent.out" 2>&1 &
  pids+=($!)
  until_true 60 grep -q listening "$1/agent.out" || return 1
  CEA_CONNECT_AGENT_URL=$(awk '/listening/ {print $2}' "$1/agent.out")
  export CEA_CONNECT_AGENT_URL
}

# client_window_list: the client's windows, mapped or not, as "id w h absx absy" lines.
client_window_list() {
  xwininfo -root -tree 2>/dev/null | grep '("corvane-connect"' |
    sed -E 's/^ *(0x[0-9a-f]+) .* ([0-9]+)x([0-9]+)[+-][0-9-]+[+-][0-9-]+ +\+?(-?[0-9]+)\+?(-?[0-9]+)$/\1 \2 \3 \4 \5/'
}
# client_windows: the same as "w h absx absy" lines.
client_windows() { client_window_list | cut -d' ' -f2-; }
# has_main_window: the client window is there (the menu is far smaller).
has_main_window() { client_windows | awk '$1 >= 300 && $2 >= 400 {f=1} END {exit !f}'; }
# close_window_ends_client PID: asks the client's window to close and expects the client to end
# with status 0; otherwise calls the test's fail with what went wrong.
close_window_ends_client() {
  local window status
  window=$(client_window_list | awk '$2 >= 300 && $3 >= 400 {print $1; exit}')
  python3 "$GUI_LIB_DIR/xwin.py" close "$window" || fail "could not ask the window to close"
  until_true 60 ended "$1" || fail "closing the last window did not end the client"
  wait "$1"
  status=$?
  [ "$status" -eq 0 ] || fail "client exited with $status after its window closed"
}
# ended PID: the process has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }
# viewable WINDOW: the window is mapped and shown.
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

# tray_icon: sets ix iy iw ih to the client's tray icon, its only small window (inside the tray).
tray_icon() {
  read -r iw ih ix iy < <(client_windows | awk '$1 < 64 && $2 < 64' | head -n1) && [ -n "${iw:-}" ]
}
# tray_icon_placed: as tray_icon, once the panel has placed the icon. The panel docks the icon
# first and then moves and resizes it to its slot (22x22 at y -1 becoming 22x30 at y 1, say):
# the icon counts as placed once two readings 0.3 s apart agree.
tray_icon_placed() {
  tray_icon || return 1
  local before="$iw $ih $ix $iy"
  sleep 0.3
  tray_icon && [ "$before" = "$iw $ih $ix $iy" ] && [ "$iy" -ge 0 ]
}

# client_menu: sets MENU to the client's popup menu while it is shown.
client_menu() {
  local id
  for id in $(client_window_list | awk '$2 > 100 && $3 > 80 && $3 < 400 {print $1}'); do
    viewable "$id" && MENU=$id && return 0
  done
  return 1
}
# main_window_placed: sets WIN, WX, WY to the client's 360x650 main window and its upper-left
# corner, once it is shown and two readings 0.3 s apart agree on where.
main_window_placed() {
  WIN=$(client_window_list | awk '$2 == 360 && $3 == 650 {print $1; exit}')
  [ -n "$WIN" ] && viewable "$WIN" || return 1
  local before
  before=$(client_window_list | awk -v w="$WIN" '$1 == w')
  sleep 0.3
  [ "$(client_window_list | awk -v w="$WIN" '$1 == w')" = "$before" ] || return 1
  read -r WX WY < <(awk '{print $4, $5}' <<<"$before")
}
# open_from_tray: a click on the placed tray icon brings up the main window and the status menu
# with it; Escape closes the menu. Sets WIN, WX, WY (main_window_placed). Non-zero, with the step
# that failed on stderr, when a step does not come within its limit.
open_from_tray() {
  until_true 60 tray_icon_placed || { echo "no tray icon placed in the tray" >&2; return 1; }
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
  until_true 60 client_menu || { echo "the icon click showed no menu" >&2; return 1; }
  xdotool key Escape
  until_true 60 eval '! viewable "$MENU"' || { echo "Escape did not close the menu" >&2; return 1; }
  until_true 60 main_window_placed || { echo "the icon click showed no 360x650 window" >&2; return 1; }
}
