#!/usr/bin/env bash
# The real client window against the real agent: the agent runs in a network namespace of its
# own (its fixed port 9091 on that namespace's loopback) with a tunnel and an overlay route
# programmed through framed requests; the client runs in the same namespace on a private Xvfb.
# Checks that the client decodes the agent's status, version and preferences, that its
# Statistics, Route Details and About pages ask the real agent (the agent's management
# counters, read through the diagnostic shell, go up) without a decoding error, and saves a
# screenshot of each page.
#
# usage: mgmt_client_gui_test.sh CORVANE_CONNECT AGENT_BINDIR TEST_BINDIR ARTIFACTS_DIR   (root)
# Exits 77 (skipped) when not root or the X tools are missing.
set -uo pipefail

client=$1
agent=$2/corvane-endpoint-agent
bin=$3
artifacts=$4/mgmt_client_gui
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for its network namespace"; exit 77; }
for tool in Xvfb trayer xdotool xwininfo import; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -x "$client" ] || { echo "SKIP: $client is not built"; exit 77; }

A=cea-h11-g$$
work=$(mktemp -d)
mkdir -p "$artifacts" "$work/home"
pids=()
source "$here/../client_core/gui_test_lib.sh"
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  netns_down "$A"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- client output (tail)"; tail -n 30 "$work/client.log" 2>/dev/null || true
  echo "--- agent output (tail)"; tail -n 10 "$work/agent.log" 2>/dev/null || true
  exit 1
}

# The agent's namespace: loopback and a veth pair inside it that gives the tunnel a route.
ip netns add "$A" || fail "cannot create namespace"
ip -n "$A" link set lo up
ip -n "$A" link add v0 type veth peer name v1 || fail "cannot create the veth pair"
ip -n "$A" addr add 192.168.77.1/24 dev v0
ip -n "$A" link set v0 up
ip -n "$A" link set v1 up
CEA_CONF_BASE_DIR=$work ip netns exec "$A" "$agent" -utunmanual 1 -utunip 172.16.50.1 >"$work/agent.log" 2>&1 &
pids+=($!)
inA() { ip netns exec "$A" "$@"; }
until_true 60 inA curl -sf -o /dev/null http://127.0.0.1:9091/oper/query/version || fail "agent did not start"
until_true 60 sh -c "ip -n $A -br addr show | grep -q 172.16.50.1" || fail "agent made no TUN"
"$bin/cea_mgmt_frame" 4 '{"tunnelId":3,"remotevtep":"192.168.77.2","remoteHostName":"edge-gui","encrypt":true}' >"$work/t"
"$bin/cea_mgmt_frame" 8 '{"routes":[{"address":"10.99.0.0/24","tunnelId":3}]}' >"$work/r"
inA curl -sf --data-binary @"$work/t" http://127.0.0.1:9091/encr || fail "tunnel request refused"
inA curl -sf --data-binary @"$work/r" http://127.0.0.1:9091/policy || fail "route request refused"

# mgmt COUNTER: the agent's count of that management counter (0 when not listed).
mgmt() {
  inA "$bin/cea_shell_client" ShowCountersHandler.CounterList CounterType=1 |
    jq --arg n "$1" '[.CntrInfo[]? | select(.CntrName == $n) | .CntrValue] | add // 0'
}
counted() { [ "$(mgmt "$1")" -gt 0 ]; }
until_true 60 eval '[ "$(mgmt mgmtTunnelProgram)" = 1 ]' || fail "the agent did not count the tunnel request"

start_xvfb "$work" 1024x1024x24 || fail "Xvfb did not start"
start_tray "$work" --expand false --widthtype pixel --width 100 || fail "trayer did not take the tray"
# The client in the agent's namespace reaches the agent at its default address; X through the
# display's socket file.
inA env DISPLAY="$DISPLAY" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" QT_QPA_PLATFORM=xcb \
  "$client" >"$work/client.log" 2>&1 &
pids+=($!)

open_from_tray || fail "the window did not open from the tray icon"
win=$WIN wx=$WX wy=$WY
shot() { sleep 0.6; import -window "$win" "$artifacts/$1.png"; }
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }
no_decode_error() { ! grep -qiE 'typeMismatch|dataCorrupted' "$work/client.log"; }

# Status: the client decodes the real status (the agent's state: signed out) and preferences.
until_true 60 grep -q '"loginState":"Logout"' "$work/client.log" || fail "the client printed no status of the agent"
until_true 60 counted mgmtUIqueryStatus || fail "the agent counted no status request"
until_true 60 counted mgmtUIGetRestPreferences || fail "the agent counted no preferences request"
shot status

click 108 620
until_true 60 counted mgmtUIqueryTunnelStats || fail "Statistics asked the agent nothing"
shot statistics
click 252 620
until_true 60 counted mgmtUIqueryOverlayRoutes || fail "Route Details asked the agent nothing"
shot routes
click 324 620
until_true 60 counted mgmtUIqueryVersion || fail "About asked the agent nothing"
until_true 60 grep -q '"version":"1.2.0"' "$work/client.log" || fail "the client printed no version of the agent"
shot about
click 180 620
until_true 60 counted mgmtUIqueryGetAllMessages || fail "Messages asked the agent nothing"
shot messages
no_decode_error || fail "the client reported a decoding error"
echo "PASS: the client reads the real agent's status, version, preferences, tunnels, routes and messages; screenshots in $artifacts"
