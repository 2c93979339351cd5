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
source "$(dirname "$0")/gui_test_lib.sh"
gui_test_begin tray-test Xvfb trayer xdotool xwininfo import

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
until_true 60 has_main_window || fail "without a tray the window was not shown at start"
echo "ok: window shown at start without a tray host"
kill "$app_pid"
wait "$app_pid" 2>/dev/null

# 2. With a tray host.
start_tray "$work" --edge top --align center --widthtype pixel --width 200 --height 32 --SetDockType true \
  --transparent false || fail "trayer did not take the tray"

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
until_true 60 tray_icon_placed || fail "the tray icon was not embedded"
echo "ok: tray icon embedded at ${ix},${iy} size ${iw}x${ih}"
has_main_window && fail "the window was shown at start although a tray is available"

xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1
menu_shown() {
  tray_icon || return 1  # where the icon is now: the menu is placed against that
  client_windows | awk -v x="$ix" -v y=$((iy + ih + 6)) \
    '$1 > 100 && $2 > 80 && $2 < 400 && ($4 - y) <= 3 && (y - $4) <= 3 && ($3 - x) <= 8 && (x - $3) <= 8 {f=1} END {exit !f}'
}
until_true 60 menu_shown || fail "no menu 6 pixels under the icon after a click"
echo "ok: menu popped up under the icon"
until_true 60 has_main_window || fail "the click did not bring up the window"
echo "ok: window shown by the click"
import -window root "$artifacts/tray-menu.png" || fail "screenshot failed"
echo "screenshot: $artifacts/tray-menu.png"

# Up from the top wraps to the last entry, Quit.
xdotool key Up
sleep 0.2
xdotool key Return
until_true 60 ended "$app_pid" || fail "Quit did not end the client"
wait "$app_pid"
status=$?
[ "$status" -eq 0 ] || fail "client exited with $status after Quit"
echo "ok: Quit ended the client with status 0"

# 3. Closing the client's last window quits it, and its icon leaves the tray.
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
until_true 60 tray_icon_placed || fail "the tray icon was not embedded again"
xdotool mousemove --sync 700 700  # --sync waits for a movement: leave the icon first
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1
until_true 60 has_main_window || fail "the click did not bring up the window"
until_true 60 menu_shown || fail "no menu after the second click"
xdotool key Escape
# Escape closes the menu: its window goes.
until_true 60 eval '! menu_shown' || fail "the menu stayed up after Escape"
close_window_ends_client "$app_pid"
# The X server destroys the windows of a client once it sees the connection closed.
until_true 60 eval '! tray_icon' || fail "the icon stayed in the tray"
echo "ok: closing the window ended the client and removed its icon"
