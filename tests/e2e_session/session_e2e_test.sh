#!/bin/bash
# The whole agent, one session after another, as a user goes through them: a browser opens
# the agent's "/login", follows the redirect to the cloud platform's login page and its
# redirect back to the agent's callback with the session data; the agent registers, creates
# its TUN, takes the tunnel configuration from the first heartbeat and carries a ping and a
# TCP transfer through the encrypted tunnel to the edge (encrypted on the wire); a DNS reply naming a malware domain
# and an infected file (when the scanning daemon is installed) are reported to the cloud;
# "/logout" sends the sign-out and leaves no TUN and no route behind. The first session uses
# headless Chromium, the second curl with a browser User-Agent; the last one is killed with
# SIGKILL and comes back by itself when the agent starts again soon after boot.
#   namespace A: the agent and the browser; veth 192.168.77.1
#   namespace B: the fake cloud platform (HTTPS, test CA) on 192.168.77.2:8443 and the test
#                edge (UDP 6080, its TUN 10.99.0.1/24)
# With the client binary given, a third session is started and ended with the buttons of the
# real client (under its own Xvfb, its browser played by headless Chromium); it is left out,
# with a note, when the client or the X tools are missing.
# Usage: session_e2e_test.sh BINDIR AGENT TUNNEL_TEST_DIR [CLIENT]   (root; cleans up after itself)
set -u
BIN=$1
AGENT=$(realpath "$2")
source "$3/veth_pair.sh"
CLIENT=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
A=cea_e2eA_$$
B=cea_e2eB_$$
WORK=$(mktemp -d)
# Chromium aborts when a D-Bus it is connected to goes away, as the system bus does that the
# pkexec test starts and stops on the standard socket: the browsers here connect to none.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$WORK/no-bus DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/no-bus
CONF=$WORK/conf
APPDIR=$CONF/Corvane/cvc
MSGS=$APPDIR/messages.txt
BASE=https://192.168.77.2:8443
TEP=100.64.0.2
CHROME_UA="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
ADMIN=""
pids=()  # X server, tray and client of the client session

source "$HERE/../lib/checks.sh"
source "$HERE/../lib/session.sh"
cleanup() {
  for p in "${pids[@]}"; do [ -n "$p" ] && kill -KILL "$p" 2>/dev/null; done
  session_down "$A" "$B"
}
trap cleanup EXIT

command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
inA() { ip netns exec "$A" "$@"; }
admin() {  # admin METHOD PATH [JSON]
  ip netns exec "$B" curl -s -X "$1" ${3:+--data "$3"} "$ADMIN$2"
}
count() { admin GET "/admin/requests?path=$1" | jq length; }
status() { inA curl -s http://127.0.0.1:9091/oper/query/status; }
field() { status | jq -r --arg k "$1" 'if has($k) then .[$k] else "" end' 2>/dev/null; }
msgs() { grep -cF "$1" "$MSGS" 2>/dev/null; }
tun_up() { inA ip -o addr show | grep -q "inet $TEP/"; }
no_tun() { ! tun_up && ! inA ip route show | grep -q "10.99.0.0/24"; }
prop() { sed -n "s/^$1=//p" "$APPDIR/config.properties"; }
# The edge's network is also on the far side of the veth: only the route makes a ping to it
# go through the tunnel.
tunnel_ping() { inA ip route get 10.99.0.1 | grep -q 'dev utun' && inA ping -c 2 -i 0.2 -W 2 10.99.0.1 >/dev/null; }

# The configuration the first heartbeat of a session carries: tunnel 1 to the edge, both
# keys (the edge holds the same), the edge's network through the tunnel.
CONFIG='[{"TUNNEL":{"tunnelId":1,"remotevtep":"192.168.77.2","remoteHostName":"edge-e2e","encrypt":true}},
{"KEY":{"tunnelIdList":[1],"dir":"EGRESS","version":2,"keyid":1,"algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128",
"encrKey":"'$ENCR_E'","hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"'$AUTH_E'"}},
{"KEY":{"tunnelIdList":[1],"dir":"INGRESS","version":1,"keyid":1,"algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128",
"encrKey":"'$ENCR_I'","hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"'$AUTH_I'"}},
{"OVERLAY":{"dpdId":1,"routes":[{"address":"10.99.0.0/24","tunnelId":1,"v4Orv6":"IPv4"}]}}]'

veth_pair_up "$A" "$B" $$ || exit 1

# --- the edge and the cloud platform
edge_up "$B" "$BIN" $TEP 500 > "$WORK/edge.out" 2>&1

cloud_up "$B" "$BIN/../bin" --listen 192.168.77.2 --port 8443 --record "$WORK/requests.jsonl" \
  --callback https://localhost:9092/auth/lidp/authuser --tep-ip $TEP || exit 1

# --- the agent
mkdir -p "$CONF"
# The browser the agent opens by itself: records the URL and, once E2E_BROWSE is set in the
# agent's environment, loads it in headless Chromium as the user's browser would.
cat > "$WORK/launcher" <<EOF
#!/bin/sh
echo "\$*" >> "$WORK/launches"
[ -n "\$E2E_BROWSE" ] || exit 0
exec chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors --user-data-dir="$WORK/chrome" \\
  --dump-dom "\$1" > "$WORK/relogin.html" 2> "$WORK/relogin.html.err"
EOF
chmod 755 "$WORK/launcher"
# start_agent [UPTIME]: starts the agent in namespace A, with UPTIME as if the system had been
# up that many seconds (a time namespace).
TIMENS=0
unshare --time --boottime 0 true 2>/dev/null && TIMENS=1
# With the scanning daemon installed, a private instance of it (its own configuration, socket
# and a one-signature database) scans what lands in the agent's working folder (-virusscan).
MARKER="CEA-E2E-SESSION-""MARKER-4c7e"
SCAN=()
mkdir -p "$WORK/watched"
if [ -x /usr/sbin/clamd ]; then
  mkdir -p "$WORK/clamd/db"
  printf 'Cea.Session.Marker:0:*:%s\n' "$(printf '%s' "$MARKER" | od -An -tx1 | tr -d ' \n')" > "$WORK/clamd/db/marker.ndb"
  printf 'LocalSocket %s\nForeground yes\nDatabaseDirectory %s\nLogFile %s\n' \
    "$WORK/clamd/clamd.sock" "$WORK/clamd/db" "$WORK/clamd/clamd.log" > "$WORK/clamd/clamd.conf"
  /usr/sbin/clamd -c "$WORK/clamd/clamd.conf" > /dev/null 2>&1 &
  pids+=($!)
  until_true 60 unix_listening "$WORK/clamd/clamd.sock" && SCAN=(-virusscan)
fi
[ ${#SCAN[@]} = 0 ] && echo "NOTE: infected-file report left out: no scanning daemon"
start_agent() {
  local up=()
  [ -n "${1:-}" ] && [ $TIMENS = 1 ] && up=(unshare --time --boottime $(($1 - $(cut -d. -f1 /proc/uptime))))
  (cd "$WORK/watched" &&
    exec env CEA_CONF_BASE_DIR=$CONF CEA_EXTRA_CA_FILE=$WORK/ca.pem CEA_MOCK_PFM=linux CEA_BROWSER_LAUNCHER=$WORK/launcher \
    CEA_CLAMD_SOCKET=$WORK/clamd/clamd.sock "${NO_GEO[@]}" \
    ip netns exec "$A" "${up[@]}" "$AGENT" -cCPBaseUrl "$BASE" "${SCAN[@]}" >> "$WORK/agent.out" 2>&1) &
  AGENT_PID=$!
  agent_serving "$A" "$WORK/agent.out" || exit 1
}
# As after an installation whose user has not logged in yet: no login at start, however
# long the system has been up.
mkdir -p "$APPDIR"
echo "userLoggedOut=1" > "$APPDIR/config.properties"
start_agent
# A browser aborts page loads while addresses change: let the veth's IPv6 set-up finish first.
until_true 60 bash -c "[ -z \"\$(ip -n $A addr show tentative)\" ]"

# report: what explains a failure: the agent's warnings, its messages, the cloud's violations,
# the browsers' pages and logs, the client round's processes.
report() {
  echo "--- agent"; grep -E 'level=(error|warning)' "$WORK/agent.out" | tail -30
  echo "--- messages"; cat "$MSGS"
  echo "--- violations"; admin GET /admin/violations
  for f in "$WORK"/*.html; do
    echo "--- browser: $(basename "$f") (end), its log (end)"
    tail -c 1500 "$f"
    echo
    tail -n 8 "$f.err" 2>/dev/null
  done
  # The client round's own processes, where it ran.
  for f in client.log trayer.log xvfb.log opened.txt; do
    [ -s "$WORK/$f" ] && { echo "--- $f (end)"; tail -n 30 "$WORK/$f"; }
  done
}

# session NAME: the checks of one attached session and its logout ($LOGOUT runs the logout).
session() {
  local name=$1 token failed=$FAILS
  check "$name: session attached" until_true 60 bash -c "[ \$(grep -cF 'Device attach successful' $MSGS) -ge $ROUND ]"
  # Nothing below can pass without the session: what happened instead, within the test's time.
  [ "$FAILS" = "$failed" ] || { report; exit 1; }
  # The state, the tunnel and its route follow the attach on the agent's own threads.
  check "$name: login state Login, Connected" \
    until_true 60 eval '[ "$(field loginState)/$(field connectivityState)" = "Login/Connected" ]'
  check "$name: registration, heartbeat and attach reached the cloud" until_true 60 eval \
    '[ "$(count /ceasvc/register)" = "$ROUND" -a "$(count /ceasvc/device-event)" = "$ROUND" -a "$(count /ceasvc/heartbeat)" -ge "$ROUND" ]'
  check "$name: TUN with the tunnel address and the overlay route" until_true 60 \
    bash -c "ip netns exec $A ip -o addr show | grep -q 'inet $TEP/' && ip netns exec $A ip route show | grep -q '^10.99.0.0/24 dev'"
  # The edge's network is also on the far side of the veth: only the route makes it the tunnel.
  check "$name: the edge's network is routed into the TUN" until_true 60 \
    bash -c "ip netns exec $A ip route get 10.99.0.1 | grep -q 'dev utun'"
  check "$name: ping through the encrypted tunnel" until_true 60 inA ping -c 3 -i 0.2 -W 2 10.99.0.1
  [ "$ROUND" = 1 ] && check "$name: what the tunnel carries is encrypted on the wire" wire_encrypted
  check "$name: TCP transfer through the tunnel" inA iperf3 -c 10.99.0.1 -n 2M --connect-timeout 60000 --logfile "$WORK/tcp.log"
  token=$(admin GET "/admin/requests?path=/ceasvc/device-event" | jq -r '.[-1].sesHash')
  $DURING
  $LOGOUT
  check "$name: logout clean-up ran" until_true 60 bash -c "[ \$(grep -cF 'Post logout actions completed' $MSGS) -ge $ROUND ]"
  check "$name: sign-out with account and token" until_true 60 eval \
    '[ "$(admin GET "/admin/requests?path=/ceasvc/cea-signout" | jq -r '\''"\(length) \(.[-1].body // "")"'\'')" = "$ROUND {\"accountId\":\"alice\",\"sesHash\":\"$token\"}" ]'
  check "$name: login state Logout, Disconnected" \
    until_true 60 eval '[ "$(field loginState)/$(field connectivityState)" = "Logout/Disconnected" ]'
  check "$name: TUN and overlay route gone" until_true 60 no_tun
  check "$name: session token never logged" bash -c "! grep -rqF '$token' $WORK/agent.out $APPDIR --include='*.log'"
}

iperf_up "$B" 10.99.0.1 "$WORK/iperf.pid"

# The datagrams that reach the edge while a ping with a known pattern goes through the tunnel:
# every data frame is encrypted with the egress key (SPI 2), and the pattern never shows.
PATTERN=5ec0de5ec0de5ec0de5ec0de5ec0de51
wire_encrypted() {
  local pid rc
  ip netns exec "$B" python3 "$HERE/wire_check.py" "vb_$$" 6080 60 "$PATTERN" 2 > "$WORK/wire.out" 2>&1 &
  pid=$!
  until_true 60 grep -q ready "$WORK/wire.out"
  inA ping -c 8 -i 0.2 -W 2 -p "$PATTERN" 10.99.0.1 > /dev/null
  wait "$pid"
  rc=$?
  grep '^wire:' "$WORK/wire.out"
  return "$rc"
}

# chromium URL OUT: loads URL in headless Chromium (as root, so without its sandbox, inside
# namespace A only) and writes the final page's DOM to OUT; its errors go to OUT.err.
chromium() {
  inA chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors --user-data-dir="$WORK/chrome" \
    --dump-dom "$1" > "$2" 2> "$2.err"
}

# --- session 1: headless Chromium through "/login", the login page and the callback on 9092
ROUND=1
admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null
chromium http://localhost:9091/login "$WORK/login1.html"
# network_changed PAGE: Chromium dropped the load of PAGE as a network change (said in the
# error page it dumped or in its log).
network_changed() { grep -qs ERR_NETWORK_CHANGED "$1" "$1.err"; }
# success_page HTML: the callback's success page reached the browser. The post-login worker
# creates the TUN right after answering, and Chromium may then drop the finished page as a
# network change; the agent's own record of the answer (which may land a moment after the
# browser gave up) stands in for it then.
success_page() {
  grep -q "Authentication Success!" "$1" ||
    { network_changed "$1" && until_true 60 grep -qF "Authentication successful for user alice" "$MSGS"; }
}
check "chromium: callback answered the success page" success_page "$WORK/login1.html"
chromium_logout() {
  chromium http://localhost:9091/logout "$WORK/logout1.html"
  # The browser follows the redirect to the cloud's logout page while the logout worker takes
  # the TUN down; Chromium may abort that load as a network change, so either outcome shows
  # that "/logout" sent it there.
  check "chromium: logout sent the browser to the cloud's logout page" eval \
    'grep -q "Logged out of the cloud platform" "$WORK/logout1.html" || network_changed "$WORK/logout1.html"'
}
# A DNS reply naming a listed malware domain reaches the device: the cloud hears of it with
# the next publication while the heartbeat is alive.
malware_dns() {
  ip netns exec "$B" python3 -c '
import socket, struct
name = b"".join(bytes([len(p)]) + p.encode() for p in "111101111.ru".split(".")) + b"\0"
reply = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0) + name + struct.pack(">HH", 1, 1)
reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 7])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.77.2", 53))
s.sendto(reply, ("192.168.77.1", 40053))'
  if [ ${#SCAN[@]} = 1 ]; then
    # The scanner takes files only once its first ping of the daemon (5 s after start) answered.
    until_true 60 grep -qF "Succeeded in finding ClamD daemon ClamAV" "$WORK/agent.out"
    printf 'dropped %s here\n' "$MARKER" > "$WORK/watched/dropped.bin"
  fi
  check "chromium: malware DNS reply reported to the cloud" until_true 60 bash -c \
    "ip netns exec $B curl -s '$ADMIN/admin/requests?path=/ceasvc/device-mw-event' | grep -q '111101111.ru'"
  [ ${#SCAN[@]} = 1 ] && check "chromium: infected file reported to the cloud" until_true 60 bash -c \
    "ip netns exec $B curl -s '$ADMIN/admin/requests?path=/ceasvc/device-mw-event' | grep 'dropped.bin' | grep -q 'Cea.Session.Marker.UNOFFICIAL'"
}
DURING=malware_dns
LOGOUT=chromium_logout
session chromium
DURING=""

# --- session 2: curl with a browser User-Agent, following the same redirects
ROUND=2
admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null
inA curl -sk -L -A "$CHROME_UA" -D "$WORK/login2.head" -o "$WORK/login2.html" http://localhost:9091/login
check "curl: 302 from /login to the login page, then to the callback" \
  bash -c "[ \$(grep -c '^HTTP/1.1 302' $WORK/login2.head) = 2 ] && grep -q 'Authentication Success!' $WORK/login2.html"
check "curl: the browser that logged in is remembered" until_true 60 eval '[ "$(prop browserApp)" = google-chrome ]'
curl_logout() {  # this time through the TLS callback service
  check "curl: /logout on 9092 answers 302 to the cloud's logout page" \
    [ "$(inA curl -sk -o /dev/null -w '%{http_code} %{redirect_url}' https://localhost:9092/logout)" = "302 $BASE/connect/logout" ]
}
LOGOUT=curl_logout
session curl

# --- session 3: the client's Login and Logout buttons
pixel() {  # pixel X Y: RRGGBB at window coordinates
  import -window root -crop "1x1+$((WX + $1))+$((WY + $2))" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -n1 | tr -d '#' | tr a-f A-F
}
pixel_is() { [ "$(pixel "$1" "$2")" = "$3" ]; }
client_logout() {
  check "client: the window shows the session" until_true 60 pixel_is 330 300 93DEAA
  # The header polls the agent on a clock of its own and may still show the Login button after
  # the Status page turned green: the click waits for its session look (the green shield), else
  # it is a second Login.
  check "client: the header shows the session" until_true 60 pixel_is 34 25 2EAD4B
  import -window "$WIN" "$WORK/client-session.png" 2>/dev/null
  xdotool mousemove $((WX + 180)) $((WY + 156)) click 1
  check "client: Logout opened the agent's logout page" until_true 60 grep -qx "http://127.0.0.1:9091/logout" "$WORK/opened.txt"
}
client_round() {
  local tool
  for tool in Xvfb trayer xdotool xwininfo import; do
    command -v "$tool" >/dev/null || { echo "NOTE: client session left out: $tool is missing"; return; }
  done
  [ -x "$CLIENT" ] || { echo "NOTE: client session left out: no client binary"; return; }
  # The login page the user entered in an earlier session, which the client offers again.
  inA curl -s -o /dev/null -X POST --data "{\"loginBaseUrl\":\"$BASE/ceasvc/auth/login\"}" \
    http://127.0.0.1:9091/oper/preferences
  source "$HERE/../client_core/gui_test_lib.sh"
  start_xvfb "$WORK" 1024x1024x24 || { check "client: Xvfb started" false; return; }
  mkdir -p "$WORK/bin" "$WORK/home"
  # The client's browser: records the URL and loads it as a browser would.
  cat > "$WORK/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >> "$WORK/opened.txt"
exec chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors --user-data-dir="$WORK/chrome" \\
  --dump-dom "\$1" >> "$WORK/client-browser.html" 2>> "$WORK/client-browser.err"
EOF
  chmod 755 "$WORK/bin/xdg-open"
  start_tray "$WORK" --expand false --widthtype pixel --width 100 || { check "client: tray started" false; return; }
  HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config PATH="$WORK/bin:$PATH" BROWSER=$WORK/bin/xdg-open \
  CEA_CONNECT_AGENT_URL=http://127.0.0.1:9091 QT_QPA_PLATFORM=xcb \
    ip netns exec "$A" "$CLIENT" > "$WORK/client.log" 2>&1 &
  pids+=($!)
  open_from_tray || { check "client: the tray icon opened the window" false; return; }
  # The Login button; the same place holds Logout during a session.
  until_true 60 pixel_is 26 144 1795E2 || { check "client: Ready look with the Login button" false; return; }
  xdotool mousemove $((WX + 180)) $((WY + 156)) click 1
  check "client: Login opened the agent's login page in the browser" \
    until_true 60 grep -qx "http://127.0.0.1:9091/login" "$WORK/opened.txt"
  LOGOUT=client_logout
  session client
}
ROUND=3
admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null
[ -n "$CLIENT" ] && client_round

check "userLoggedOut after the logout" until_true 60 eval '[ "$(prop userLoggedOut)" = 1 ]'
# Browsers also ask the cloud for its icon; only what the agent sent counts.
check "no request of the agent broke the cloud's rules" \
  [ "$(admin GET /admin/violations | python3 -c 'import json,sys; print([v for v in json.load(sys.stdin) if "/favicon.ico" not in v])')" = "[]" ]
check "no browser was launched by the agent itself" [ ! -s "$WORK/launches" ]

# --- session 4: SIGKILL in the middle of a session, then a start soon after boot: the agent
# opens the login page by itself and the session comes back
killed_session() {
  local attached signed  # sessions before this one (the client round may have been left out)
  attached=$(count /ceasvc/device-event)
  signed=$(count /ceasvc/cea-signout)
  admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null
  inA curl -sk -L -A "$CHROME_UA" -o /dev/null http://localhost:9091/login
  check "kill: session attached" until_true 60 eval '[ "$(count /ceasvc/device-event)" = $((attached + 1)) ]'
  check "kill: ping through the tunnel" until_true 60 tunnel_ping
  kill -KILL "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null
  AGENT_PID=""
  check "kill: the TUN and its route went with the process" until_true 60 no_tun
  admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null
  E2E_BROWSE=1 start_agent 60
  check "restart: the agent opened the login page by itself" until_true 60 grep -qx "$BASE/ceasvc/idp/login" "$WORK/launches"
  check "restart: the browser completed the login" until_true 60 success_page "$WORK/relogin.html"
  check "restart: session attached again" until_true 60 bash -c "grep -qF 'Device attach successful' $MSGS"
  check "restart: ping through the tunnel" until_true 60 tunnel_ping
  check "restart: logout" [ "$(inA curl -s -o /dev/null -w '%{http_code}' http://localhost:9091/logout)" = 302 ]
  check "restart: sign-out sent" until_true 60 eval '[ "$(count /ceasvc/cea-signout)" = $((signed + 1)) ]'
  check "restart: TUN and route gone" until_true 60 no_tun
}
if [ $TIMENS = 1 ]; then killed_session; else echo "NOTE: restart session left out: no time namespaces"; fi
agent_ends_on_term

[ "$FAILS" = 0 ] || report
exit "$FAILS"
