#!/bin/bash
# The real agent under a broken cloud platform, in network namespaces. One session takes a
# first configuration that carries each fault before the valid elements: more tunnels than
# the table holds, a key that is not hexadecimal after the working one, and an overlay route
# that covers the cloud platform's own address through a tunnel that leads nowhere. The valid
# part must still apply (a ping through the encrypted tunnel), the cloud must still hear the
# heartbeats, and the TUN deleted under the session must come back with its address and
# route, as must the TUN set down or stripped of its address. Meanwhile heartbeats are answered
# with failures that name the session token (which no line the agent writes may show) and with
# a redirect to plain HTTP (whose configuration must not apply). Then a registration refusal
# naming the token, and registrations whose tunnel address cannot go on a TUN are refused one by
# one, and a valid one after them (listing far too many binding servers) still makes a session.
#   namespace A: the agent; veth 192.168.77.1, default route via .2
#   namespace B: the test edge on 192.168.77.2 (UDP 6080, its TUN 10.99.0.1/24), a plain HTTP
#                server on 192.168.77.2:8080 and the fake cloud platform on 192.168.77.3:8443
# Usage: broken_cloud_test.sh BINDIR AGENT TUNNEL_TEST_DIR   (root; cleans up after itself)
set -u
BIN=$1
AGENT=$(realpath "$2")
source "$3/veth_pair.sh"
A=cea_bcA_$$
B=cea_bcB_$$
WORK=$(mktemp -d)
CONF=$WORK/conf
APPDIR=$CONF/Corvane/cvc
MSGS=$APPDIR/messages.txt
CLOUD=192.168.77.3
BASE=https://$CLOUD:8443
TEP=100.64.0.2
UA="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/../lib/session.sh"
trap 'session_down "$A" "$B"' EXIT
inA() { ip netns exec "$A" "$@"; }
admin() { ip netns exec "$B" curl -s -X "$1" ${3:+--data "$3"} "$ADMIN$2"; }
count() { admin GET "/admin/requests?path=$1" | jq length; }
status() { inA curl -s http://127.0.0.1:9091/oper/query/status; }
field() { status | jq -r --arg k "$1" 'if has($k) then .[$k] else "" end'; }
msgs() { grep -cF "$1" "$MSGS" 2>/dev/null; }
has_msg() { grep -qF "$1" "$MSGS"; }
tun_up() { inA ip -o addr show | grep -q "inet $TEP/" && inA ip route show | grep -q '^10.99.0.0/24 dev utun'; }
no_tun() { ! inA ip -o link show | grep -q utun; }
ping_edge() { inA ping -c 2 -i 0.2 -W 2 10.99.0.1 >/dev/null; }
login() {  # the browser's view of each login goes to logins.txt: status, last URL, curl's exit status
  inA curl -sk -m 60 -L -A "$UA" -o /dev/null -w '%{http_code} %{url_effective} ' http://localhost:9091/login >> "$WORK/logins.txt"
  echo "curl $?" >> "$WORK/logins.txt"
}
# report: what explains a failure: the agent's warnings and its last lines, its messages, the
# logins as the browser saw them and the fake cloud's last lines.
report() {
  echo "--- agent (warnings and errors)"; grep -E 'level=(error|warning)' "$WORK/agent.out" | tail -30
  echo "--- agent (end)"; tail -n 20 "$WORK/agent.out"
  echo "--- messages"; tail -n 40 "$MSGS"
  echo "--- logins"; cat "$WORK/logins.txt"
  echo "--- cloud (end)"; tail -n 20 "$WORK/cloud.out"
}
logout() { inA curl -s -m 60 -o /dev/null http://localhost:9091/logout; }
# identity TOKEN: the session token the fake's login page hands out next ("" for a random one).
identity() { admin POST /admin/identity "{\"token\":\"$1\",\"callback\":\"https://localhost:9092/auth/lidp/authuser\"}" >/dev/null; }
# hidden TOKEN: whether neither the agent's output nor its log files show TOKEN, in any letter case.
hidden() { ! grep -qiF "$1" "$WORK/agent.out" && ! grep -rqiF "$1" "$APPDIR/log"; }
pending() { admin POST /admin/heartbeat '[]' | jq .pending; }
proc_status() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$AGENT_PID/status"; }

veth_pair_up "$A" "$B" $$ || exit 1

edge_up "$B" "$BIN" $TEP 500 > "$WORK/edge.out" 2>&1

cloud_up "$B" "$BIN/../bin" --listen $CLOUD --port 8443 --callback https://localhost:9092/auth/lidp/authuser \
  --tep-ip $TEP || exit 1

# Another host, over plain HTTP: whatever it is asked, it answers with an overlay route.
ip netns exec "$B" python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(sys.argv[1], "a") as f: f.write(self.command + " " + self.path + "\n")
        body = b"[{\"OVERLAY\":{\"routes\":[{\"address\":\"10.77.0.0/24\",\"tunnelId\":1}]}}]"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT
    def log_message(self, *args): pass
http.server.HTTPServer(("192.168.77.2", 8080), H).serve_forever()' "$WORK/plain.txt" &
PIDS=($!)
until_true 30 eval 'ip netns exec "$B" ss -ltn | grep -qF 192.168.77.2:8080' || { echo "plain server did not start"; exit 1; }

agent_start "$A" "$BASE" || exit 1

# --- one configuration, each fault ahead of the valid elements
key() {  # key DIR ENCR AUTH
  echo '{"KEY":{"tunnelIdList":[1],"dir":"'$1'","version":2,"keyid":1,"algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128",
"encrKey":"'$2'","hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":"'$3'"}}'
}
TUNNELS=$(python3 -c '
import json
t = [{"TUNNEL": {"tunnelId": 1, "remotevtep": "192.168.77.2", "remoteHostName": "edge", "encrypt": True}},
     {"TUNNEL": {"tunnelId": 2, "remotevtep": "192.168.77.9", "remoteHostName": "nowhere"}}]
t += [{"TUNNEL": {"tunnelId": i, "remotevtep": "10.200.%d.%d" % (i // 250, i % 250 + 1)}} for i in range(3, 301)]
print(",".join(json.dumps(x) for x in t))')
CONFIG="[$TUNNELS,
$(key EGRESS $ENCR_E $AUTH_E),$(key INGRESS $ENCR_I $AUTH_I),
$(key EGRESS "zz$(printf '%.30s' "$ENCR_E")" $AUTH_E),
{\"OVERLAY\":{\"routes\":[{\"address\":\"192.168.77.0/28\",\"tunnelId\":2},{\"address\":\"10.99.0.0/24\",\"tunnelId\":1}]}}]"
admin POST /admin/heartbeat "{\"config\":$CONFIG}" >/dev/null

TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
identity "$TOKEN"
login
check "session attached" until_true 60 has_msg "Device attach successful"
# Nothing below can pass without the session: what happened instead, within the test's time.
[ "$FAILS" = 0 ] || { report; exit 1; }
check "valid part applied: TUN with its address and the edge's route" until_true 60 tun_up
check "tunnels beyond the bound refused with a message" until_true 60 has_msg "Tunnel 129 refused: the agent holds at most 128 tunnels"
check "tunnel table holds the bound" \
  until_true 60 eval '[ "$(inA curl -s http://127.0.0.1:9091/oper/query/tunnels | jq length)" = 128 ]'
# 300 tunnels unbounded: some 600 threads and 300 sockets more.
echo "NOTE: with 300 tunnels configured: $(proc_status Threads) threads, $(ls /proc/$AGENT_PID/fd | wc -l) descriptors"
check "threads and descriptors within the bound" \
  bash -c "[ $(proc_status Threads) -lt 300 ] && [ $(ls /proc/$AGENT_PID/fd | wc -l) -lt 230 ]"
check "key that is not hexadecimal refused" until_true 60 grep -qF "not hexadecimal" "$WORK/agent.out"
check "ping through the encrypted tunnel with the working key" until_true 60 ping_edge
check "cloud address stays on the underlay" bash -c "ip netns exec $A ip route get $CLOUD | grep -q 'via 192.168.77.2 dev va_'"
BEATS=$(count /ceasvc/heartbeat)
check "heartbeats still reach the cloud" until_true 60 eval '[ "$(count /ceasvc/heartbeat)" -gt "$BEATS" ]'
# The cloud counts the heartbeat before the agent has read the answer.
check "heartbeat alive, Connected" \
  until_true 60 eval '[ "$(status | jq -r '\''"\(.heartbeatok) \(.connectivityState)"'\'')" = "true Connected" ]'

# --- heartbeats answered with failures that name the session token (a page of each status, in
# capitals once, and the sequence number echoed), then with a redirect to plain HTTP; they run
# while the TUN is tested below
REPLIES=$(python3 -c 'import json, sys; t = sys.argv[1]
r = [{"status": s, "raw": b} for s, b in [(502, "session %s rejected" % t),
     (503, "<html><body>upstream saw SESHASH: %s</body></html>" % t.upper()), (500, "Internal Server Error\n%s\n" % t),
     (400, "bad request: %s" % t), (404, "no session %s" % t), (429, "slow down, %s" % t), (413, "too large for %s" % t),
     (200, "seqNum=%s>|<[]" % t)]]
r.append({"status": 307, "location": "http://192.168.77.2:8080/ceasvc/heartbeat", "raw": ""})
print(json.dumps(r))' "$TOKEN")
admin POST /admin/heartbeat "$REPLIES" >/dev/null

# --- the TUN deleted under the session
inA ip link del utun0
check "TUN recreated with its address and route" until_true 60 tun_up
check "TUN recreation reported" until_true 60 has_msg "TUN interface recreated as"
check "ping through the recreated TUN" until_true 60 ping_edge
check "still Connected" [ "$(field connectivityState)" = Connected ]
# set down, or stripped of its address: the kernel drops the routes through it
TUNNAME=$(inA ip -o link show | grep -o 'utun[0-9]*' | head -1)
for act in "link set $TUNNAME down" "addr flush dev $TUNNAME"; do
  check "'ip $act'" inA ip $act
  check "TUN after 'ip $act': configured again with its address and route" until_true 60 tun_up
done
check "TUN configuration reported, once for each" \
  until_true 60 eval '[ "$(msgs "was down or had lost its address; configured again")" = 2 ]'
check "still Connected after" [ "$(field connectivityState)" = Connected ]

check "failing and redirected heartbeats all answered" until_true 120 eval '[ "$(pending)" = 0 ]'
check "redirect off HTTPS refused" until_true 30 grep -qF "redirect off HTTPS refused" "$WORK/agent.out"
check "each failure logged, the token masked" bash -c "[ \$(grep -c 'body=[^\"]*[*][*][*][*]' $WORK/agent.out) -ge 7 ]"
check "the session token is in neither the log nor the agent's output" hidden "$TOKEN"
check "the plain HTTP host was never asked" [ ! -s "$WORK/plain.txt" ]
check "its configuration not applied" bash -c "! ip netns exec $A ip route show | grep -q '^10\.77\.0\.0/24'"

logout
check "logout leaves no TUN" until_true 60 no_tun
check "logout removes the cloud's host route and the endpoints'" \
  until_true 60 bash -c "! ip netns exec $A ip route show | grep -qE '^($CLOUD|10\\.200\\.|192\\.168\\.77\\.9) '"

# --- a registration refused in text that names the session token
TOKEN2=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
identity "$TOKEN2"
n=$(msgs "Device Registration failed")
admin POST /admin/register "{\"status\":500,\"raw\":\"<html>registration refused for session $TOKEN2</html>\"}" >/dev/null
login
check "registration refusal naming the token" until_true 60 bash -c "[ \$(grep -cF 'Device Registration failed' $MSGS) -gt $n ]"
check "logged with the token masked" grep -qF 'refused for session ****' "$WORK/agent.out"
check "that token is in neither the log nor the agent's output" hidden "$TOKEN2"
identity ""

# --- registrations with tunnel addresses no TUN can carry, then a valid one
LONG=$(printf '1%.0s' $(seq 300))
for tep in 999.1.1.1 0.0.0.0 "" ::1 x/24 "$LONG" 127.0.0.1 192.168.77.1 224.0.0.5; do
  n=$(msgs "Device Registration failed")
  admin POST /admin/register "{\"tepIP\":\"$tep\"}" >/dev/null
  login
  check "tunnel address '${tep:0:20}' refused" until_true 60 bash -c "[ \$(grep -cF 'Device Registration failed' $MSGS) -gt $n ]"
  # The message comes before the state is set.
  check "tunnel address '${tep:0:20}': no node id, no TUN address, no TUN" \
    until_true 60 eval '[ "$(status | jq -r '\''"\(.nodeId)/\(.utunIp)/\(.connectivityState)"'\'')" = //Disconnected ] && ! inA ip -o link show | grep -q utun'
done
# ... listing 100,000 binding servers: each would be a tunnel, a keepalive and log lines
python3 -c 'import json, sys; print(json.dumps({"tepIP": sys.argv[1],
  "tls": ",".join("198.51.100.%d" % (i % 250 + 1) for i in range(100000))}))' $TEP > "$WORK/register.json"
admin POST /admin/register "@$WORK/register.json" >/dev/null
admin POST /admin/heartbeat "{\"config\":[$TUNNELS,$(key EGRESS $ENCR_E $AUTH_E),$(key INGRESS $ENCR_I $AUTH_I),
{\"OVERLAY\":{\"routes\":[{\"address\":\"10.99.0.0/24\",\"tunnelId\":1}]}}]}" >/dev/null
n=$(msgs "Device attach successful")
LOGGED=$(stat -c %s "$WORK/agent.out")
login
check "valid registration after the refused ones attaches" until_true 60 bash -c "[ \$(grep -cF 'Device attach successful' $MSGS) -gt $n ]"
check "and carries a ping" until_true 60 ping_edge
check "binding servers beyond the bound left out" grep -qF "lists 100000 binding servers; 32 of them are used" "$WORK/agent.out"
echo "NOTE: log of the session with 100,000 binding servers: $(( $(stat -c %s "$WORK/agent.out") - LOGGED )) bytes"
check "its log under 1 MB" bash -c "[ \$(( \$(stat -c %s $WORK/agent.out) - $LOGGED )) -lt 1000000 ]"
# ... holding 100,000 overlay routes: their removal at the logout logs a few lines per kind
python3 -c 'import json; print(json.dumps({"config": [{"OVERLAY": {"routes": [{"address": "172.%d.%d.%d/30" %
  (16 + i // 16384, i // 64 % 256, i % 64 * 4), "tunnelId": 1} for i in range(100000)]}}]}))' > "$WORK/routes.json"
admin POST /admin/heartbeat "@$WORK/routes.json" >/dev/null
check "100,000 overlay routes applied" until_true 120 eval '[ "$(inA ip route show | grep -c "^172\.")" -ge 100000 ]'
LOGGED=$(stat -c %s "$WORK/agent.out")
logout
check "final logout leaves no TUN" until_true 60 no_tun
check "and no overlay route" until_true 60 eval '! inA ip route show | grep -q "^172\."'
echo "NOTE: log of the logout with 100,000 routes: $(( $(stat -c %s "$WORK/agent.out") - LOGGED )) bytes"
check "its log under 100 kB" bash -c "[ \$(( \$(stat -c %s $WORK/agent.out) - $LOGGED )) -lt 100000 ]"

agent_ends_on_term

[ "$FAILS" = 0 ] || report
exit "$FAILS"
