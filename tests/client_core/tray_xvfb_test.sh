#!/usr/bin/env bash
# The real client under X with a tray host: its icon is embedded, a click opens the window and
# pops the menu up 6 pixels under the icon, the menu's Quit entry ends the process with 0, and so
# does closing the window. Without a tray host the window is shown at start instead.
#
# Runs on a private Xvfb (so parallel tests never share a tray), but only where the suite has
# an X display at all: with DISPLAY unset it reports a skip (exit 77).
#
# usage: tray_xvfb_test.sh <corvane-connect> <cea-fakeagent> <artifact dir>
set -uo pipefail

app=$1 fakeagent=$2 artifacts=$3
if [ -z "${DISPLAY:-}" ]; then
  echo "SKIPPED: DISPLAY is not set; the tray test needs an X display (scripts/test.sh starts Xvfb)"
  exit 77
fi
for tool in Xvfb trayer xdotool xwininfo import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done

work=$(mktemp -d /tmp/cea-tray-test.XXXXXX)
mkdir -p "$artifacts"
pids=()
source "$(dirname "$0")/gui_test_lib.sh"
trap gui_test_cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- windows"; xwininfo -root -tree 2>&1 | head -60
  echo "--- client output"; cat "$work/app.log" 2>/dev/null
  import -window root "$artifacts/tray-failure.png" 2>/dev/null && echo "screenshot: $artifacts/tray-failure.png"
  exit 1
}


start_xvfb "$work" 1024x768x24 || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
private_home "$work"

# The client polls the agent once its window is up; it talks to the fake agent here.
start_fake_agent "$work" "$fakeagent" || fail "fake agent did not start"

# 1. No tray host: the window is shown at start.
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 100 has_main_window || fail "without a tray the window was not shown at start"
echo "ok: window shown at start without a tray host"
kill "$app_pid"
wait "$app_pid" 2>/dev/null

# 2. With a tray host.
trayer --edge top --align center --widthtype pixel --width 200 --height 32 --SetDockType true \
  --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 100 sh -c 'xwininfo -root -tree | grep -q "\"panel\" \"trayer\""' || fail "trayer did not start"
sleep 0.5  # the panel takes the tray selection right after mapping

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
icon_embedded() {
  # The icon is the client's only window inside trayer's panel: small, at the top edge.
  read -r iw ih ix iy < <(client_windows | awk '$1 < 64 && $2 < 64' | head -n1) && [ -n "${iw:-}" ]
}
# The panel docks the icon first and then moves and resizes it to its slot (22x22 at y -1
# becoming 22x30 at y 1, say): the icon counts as placed once two readings 0.3 s apart agree.
icon_placed() {
  icon_embedded || return 1
  local before="$iw $ih $ix $iy"
  sleep 0.3
  icon_embedded && [ "$before" = "$iw $ih $ix $iy" ] && [ "$iy" -ge 0 ]
}
wait_for 100 icon_placed || fail "the tray icon was not embedded"
echo "ok: tray icon embedded at ${ix},${iy} size ${iw}x${ih}"
has_main_window && fail "the window was shown at start although a tray is available"

xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1
menu_shown() {
  icon_embedded || return 1  # where the icon is now: the menu is placed against that
  client_windows | awk -v x="$ix" -v y=$((iy + ih + 6)) \
    '$1 > 100 && $2 > 80 && $2 < 400 && ($4 - y) <= 3 && (y - $4) <= 3 && ($3 - x) <= 8 && (x - $3) <= 8 {f=1} END {exit !f}'
}
wait_for 50 menu_shown || fail "no menu 6 pixels under the icon after a click"
echo "ok: menu popped up under the icon"
wait_for 50 has_main_window || fail "the click did not bring up the window"
echo "ok: window shown by the click"
import -window root "$artifacts/tray-menu.png" || fail "screenshot failed"
echo "screenshot: $artifacts/tray-menu.png"

# Up from the top wraps to the last entry, Quit.
xdotool key Up
sleep 0.2
xdotool key Return
for _ in $(seq 1 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "Quit did not end the client"
wait "$app_pid"
status=$?
[ "$status" -eq 0 ] || fail "client exited with $status after Quit"
echo "ok: Quit ended the client with status 0"

# 3. Closing the client's last window quits it, and its icon leaves the tray.
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 100 icon_placed || fail "the tray icon was not embedded again"
xdotool mousemove --sync 700 700  # --sync waits for a movement: leave the icon first
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1
wait_for 50 has_main_window || fail "the click did not bring up the window"
wait_for 50 menu_shown || fail "no menu after the second click"
xdotool key Escape
window=$(xwininfo -root -tree | grep '("corvane-connect"' |
  awk '{ split($(NF-1), g, /[x+]/); if (g[1] >= 300 && g[2] >= 400) { print $1; exit } }')
python3 "$(dirname "$0")/close_window.py" "$window" || fail "could not ask the window to close"
for _ in $(seq 1 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "closing the last window did not end the client"
wait "$app_pid"
status=$?
[ "$status" -eq 0 ] || fail "client exited with $status after its window closed"
icon_embedded && fail "the icon stayed in the tray"
echo "ok: closing the window ended the client and removed its icon"
