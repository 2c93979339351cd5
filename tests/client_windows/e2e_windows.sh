#!/usr/bin/env bash
# End-to-end run of the real client binary under a virtual X display, against a fake agent and
# with a recording fake browser (an xdg-open stand-in first in PATH, which also fetches the URL
# as a browser would). Checks that the window shows the agent's state, that every page asks
# the agent for its data, and that a click on Logout reaches the agent's "/logout". Screenshots of
# every page go to the artifacts folder. Then the agent stops under the running client (the
# Status page goes neutral, a press of Login reaches nothing) and starts again on its port (the
# session's looks come back), with a screenshot of each state.
#
# usage: e2e_windows.sh CORVANE_CONNECT ARTIFACTS_DIR
# Exits 77 (skipped) when no X display is configured (DISPLAY unset).
set -euo pipefail

client=$1
artifacts=$2/client_windows
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: DISPLAY is not set; the client window test needs an X display (scripts/test.sh starts Xvfb)"
  exit 77
fi
for tool in Xvfb trayer xdotool xwininfo import convert python3 curl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
[ -x "$client" ] || { echo "FAIL: $client is not built"; exit 1; }

work=$(mktemp -d)
mkdir -p "$artifacts" "$work/bin" "$work/home"
pids=()
source "$here/../client_core/gui_test_lib.sh"
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- agent requests"; cat "$work/requests.log" 2>/dev/null || true
  echo "--- browser"; cat "$work/opened.txt" 2>/dev/null || true
  echo "--- client output (tail)"; tail -n 30 "$work/client.log" 2>/dev/null || true
  exit 1
}

start_xvfb "$work" 1024x1024x24 || fail "Xvfb did not start"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config

python3 "$here/fake_agent.py" "$work/port" "$work/requests.log" &
agent_pid=$!
pids+=($agent_pid)
until_true 60 test -s "$work/port" || fail "fake agent did not start"
base="http://127.0.0.1:$(cat "$work/port")"
: >"$work/requests.log"

cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
echo "\$1" >>"$work/opened.txt"
curl -s -o /dev/null --max-time 60 "\$1" || true
SH
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH" BROWSER="$work/bin/xdg-open"

# The tray must be there before the client asks for it.
start_tray "$work" --expand false --widthtype pixel --width 100 || fail "trayer did not take the tray"
CEA_CONNECT_AGENT_URL=$base QT_QPA_PLATFORM=xcb "$client" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=($client_pid)

# A click on the tray icon opens the 360x650 window (and the status menu, closed again).
open_from_tray || fail "the window did not open from the tray icon"
win=$WIN wx=$WX wy=$WY

# The colour at window coordinates (x, y), as RRGGBB.
pixel() {
  import -window root -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-Fa-f]\{6\}' | head -n1 | tr -d '#' | tr a-f A-F
}
near() {  # near RRGGBB RRGGBB: every channel within 6
  local a=$1 b=$2 i
  for i in 0 2 4; do
    local d=$((16#${a:i:2} - 16#${b:i:2}))
    [ "${d#-}" -le 6 ] || return 1
  done
}
pixel_is() { local p; p=$(pixel "$1" "$2"); [ -n "$p" ] && near "$p" "$3"; }
shot() { sleep 0.6; import -window "$win" "$artifacts/e2e-$1.png"; }
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }
requested() { grep -q "^$1 $2 " "$work/requests.log"; }

# The agent reports a session: green session panel, page area and footer in their colours,
# the Logout look (dark grey title on the first, amber button background).
until_true 60 pixel_is 330 300 93DEAA || fail "the Status page does not show the logged-in session (pixel $(pixel 330 300))"
pixel_is 6 204 EEEDED || fail "page area colour $(pixel 6 204)"
pixel_is 80 593 828282 || fail "footer colour $(pixel 80 593)"
pixel_is 4 593 EEEDED || fail "chosen Status tab colour $(pixel 4 593)"
until_true 60 grep -q '"loginState":"Login"' "$work/client.log" || fail "the client printed no logged-in status"
requested GET /oper/preferences || fail "no preferences request"
shot status

# Each page asks the agent for its own data when it appears.
click 108 620; until_true 60 requested GET /oper/query/tunnels || fail "Statistics sent no request"; shot statistics
click 180 620; until_true 60 requested GET /oper/messages || fail "Messages sent no request"; shot messages
click 252 620; until_true 60 requested GET /oper/query/overlayRoutes || fail "Route Details sent no request"; shot routes
click 324 620; until_true 60 requested GET /oper/query/version || fail "About sent no request"; shot about
click 36 620; shot status-again

# Logout: the preferences post first, then the agent's logout page in the browser, then the
# Ready look once the agent reports the session ended.
click 180 156
until_true 60 grep -qx "$base/logout" "$work/opened.txt" 2>/dev/null || fail "the browser was not sent to $base/logout"
requested POST /oper/preferences || fail "no preferences post before logout"
# The browser records the page before it asks the agent for it.
until_true 60 requested GET /logout || fail "the agent's /logout was not reached"
post_line=$(grep -n '^POST /oper/preferences ' "$work/requests.log" | tail -n1 | cut -d: -f1)
logout_line=$(grep -n '^GET /logout ' "$work/requests.log" | head -n1 | cut -d: -f1)
[ "$post_line" -lt "$logout_line" ] || fail "/logout came before the preferences post"
until_true 60 pixel_is 26 144 1795E2 || fail "no Ready look after logout (login button $(pixel 26 144))"
until_true 60 pixel_is 330 300 F0A2A2 || fail "the Status page still shows a session (pixel $(pixel 330 300))"
shot after-logout

# The agent stops: after two polls without a reply the Status page is neutral, the header keeps
# the Ready look, and a press of Login opens nothing.
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
until_true 60 pixel_is 330 300 EEEDED || fail "the Status page is not neutral with the agent stopped (pixel $(pixel 330 300))"
pixel_is 26 144 1795E2 || fail "no Ready look with the agent stopped (login button $(pixel 26 144))"
shot agent-stopped
opened_before=$(wc -l <"$work/opened.txt")
click 180 156
sleep 1
[ "$(wc -l <"$work/opened.txt")" = "$opened_before" ] || fail "a press of Login opened a page with the agent stopped"
shot agent-stopped-login-pressed

# The agent comes back on its port with a session: the Status page and the header follow.
python3 "$here/fake_agent.py" "$work/port2" "$work/requests.log" "$(cat "$work/port")" &
pids+=($!)
until_true 60 test -s "$work/port2" || fail "the fake agent did not start again"
until_true 60 pixel_is 330 300 93DEAA || fail "the Status page did not come back (pixel $(pixel 330 300))"
shot agent-back

kill -0 "$client_pid" || fail "the client ended on its own"
echo "PASS: window shows the agent's state; pages load; logout reached $base/logout; agent stop and restart shown; screenshots in $artifacts"
