#!/usr/bin/env bash
# The real client on a StatusNotifier tray: a watcher and host of the test's own (sni_host) on a
# private session bus and a private Xvfb without any XEmbed tray. The item publishes its menu
# from the start (its Menu property names the exported menu, whose layout holds the five
# commands), a left click (Activate) brings up the window with the menu at the pointer, and the
# exported menu's Quit entry ends the client with status 0. Before that, with a watcher whose host
# has gone, there is no tray: the window is shown at start and closing it ends the client. After
# it, About and Statistics chosen in the exported menu before any window bring up the window on
# their page (the page's own request reaches the agent), and closing that window ends the client.
#
# usage: tray_sni_test.sh <corvane-connect> <cea-fakeagent> <sni_host> <artifact dir>
set -uo pipefail

app=$1 fakeagent=$2 host=$3 artifacts=$4
source "$(dirname "$0")/gui_test_lib.sh"
gui_test_begin sni-test Xvfb dbus-daemon xdotool xwininfo import
fail() {
  echo "FAIL: $*"
  echo "--- windows"; xwininfo -root -tree 2>&1 | grep corvane | head -20
  echo "--- host"; cat "$work/host.out" 2>/dev/null
  echo "--- client output (tail)"; tail -n 30 "$work/app.log" 2>/dev/null
  import -window root "$artifacts/tray-sni-failure.png" 2>/dev/null && echo "screenshot: $artifacts/tray-sni-failure.png"
  exit 1
}

start_xvfb "$work" 1024x768x24 || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
private_home "$work"

# A session bus of this test only.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
until_true 60 test -S "$work/bus" || fail "dbus-daemon did not start"
start_fake_agent "$work" "$fakeagent" --log-requests || fail "fake agent did not start"
# requests ROUTE: how many GET requests for ROUTE the fake agent has had.
requests() { grep -c "^request GET $1\$" "$work/agent.out"; }

# A watcher whose tray host has gone (a panel that ended) and no XEmbed tray: there is no tray
# at all, so the window is shown at start, and closing it ends the client with status 0.
"$host" watch nohost >"$work/nohost.out" 2>&1 &
nohost=$!
pids+=($nohost)
until_true 60 grep -qx ready "$work/nohost.out" || fail "the watcher without host did not start"
QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
until_true 60 has_main_window || fail "with a watcher but no tray host the window was not shown at start"
close_window_ends_client "$app_pid"
echo "ok: no tray host: window shown at start, closing it ended the client with status 0"
kill "$nohost"
wait "$nohost" 2>/dev/null

"$host" watch >"$work/host.out" 2>&1 &
pids+=($!)
until_true 60 grep -qx ready "$work/host.out" || fail "the watcher did not start"

expected="item About Corvane Connect
separator
item Show Corvane Connect Window   
separator
item Show Statistic Window
separator
item Uninstall
separator
item Quit Corvane Connect
separator"
# The entries may still be on their way into the exported menu when the item registers.
exported_menu() { "$host" layout "$service" "$menu" >"$work/layout" && [ "$(cut -d' ' -f2- "$work/layout")" = "$expected" ]; }
# start_client: starts the client (app_pid) and waits for its item (service, path) and for its
# exported menu (menu, and the entries in $work/layout), published from the start, before any
# click and before any window.
start_client() {
  local items
  items=$(grep -c '^item ' "$work/host.out")
  QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  pids+=($app_pid)
  until_true 60 eval '[ "$(grep -c "^item " "$work/host.out")" -gt "$items" ]' ||
    fail "the client registered no item with the watcher"
  read -r _ service path < <(grep '^item ' "$work/host.out" | tail -n1)
  menu=$("$host" menu "$service" "$path") || fail "cannot read the item's Menu property"
  [ -n "$menu" ] && [ "$menu" != /NO_DBUSMENU ] || fail "the item publishes no menu before a click (Menu is '$menu')"
  until_true 60 exported_menu || { cat "$work/layout"; fail "the exported menu is not the client's"; }
  has_main_window && fail "the window was shown at start although a tray is available"
}

start_client
echo "ok: item $service registered; its exported menu $menu holds the five commands before any click"

# A left click: the host sends Activate; the window comes up and the menu opens at the pointer.
px=600 py=300
xdotool mousemove --sync "$px" "$py"
"$host" activate "$service" "$path" "$px" "$py" || fail "Activate failed"
until_true 60 has_main_window || fail "Activate did not bring up the window"
menu_at_pointer() {
  client_windows | awk -v x="$px" -v y="$py" \
    '$1 > 100 && $2 > 80 && $2 < 400 && ($3 - x) <= 8 && (x - $3) <= 8 && ($4 - y) <= 8 && (y - $4) <= 8 {f=1} END {exit !f}'
}
until_true 60 menu_at_pointer || fail "no menu at the pointer after Activate"
echo "ok: Activate showed the window and the menu at the pointer"
import -window root "$artifacts/tray-sni-menu.png" || fail "screenshot failed"
echo "screenshot: $artifacts/tray-sni-menu.png"
xdotool key Escape

# The host's own menu works: its Quit entry ends the client.
quit_id=$(awk '$2 == "item" && $3 == "Quit" {print $1}' "$work/layout")
"$host" click "$service" "$menu" "$quit_id" || fail "the menu click failed"
until_true 60 ended "$app_pid" || fail "Quit from the exported menu did not end the client"
wait "$app_pid"
status=$?
[ "$status" -eq 0 ] || fail "client exited with $status after Quit"
echo "ok: Quit from the exported menu ended the client with status 0"

# About and Statistics before any window: the window comes up on that page, whose request reaches
# the agent while the other page's does not; closing the window ends the client.
for case in "About Corvane Connect:/oper/query/version:/oper/query/tunnels" \
  "Show Statistic Window:/oper/query/tunnels:/oper/query/version"; do
  IFS=: read -r entry route other <<<"$case"
  start_client
  shown=$(requests "$route") unshown=$(requests "$other")
  id=$(awk -v e="$entry" '{l = $0; sub(/^[0-9]+ item /, "", l)} $2 == "item" && l == e {print $1}' "$work/layout")
  "$host" click "$service" "$menu" "$id" || fail "the click on $entry failed"
  until_true 60 has_main_window || fail "$entry before any window brought up no window"
  until_true 60 eval '[ "$(requests "$route")" -gt "$shown" ]' || fail "$entry before any window: its page asked nothing"
  [ "$(requests "$other")" = "$unshown" ] || fail "$entry before any window showed another page"
  close_window_ends_client "$app_pid"
  echo "ok: $entry before any window: the window came up on its page; closing it ended the client"
done
