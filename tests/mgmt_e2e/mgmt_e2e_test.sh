#!/bin/bash
# The real agent in namespace A, the test edge in namespace B, joined by a veth pair:
#   A: veth 192.168.77.1/24, agent TUN 172.16.50.1   B: veth .2, edge TUN 10.99.0.1/24.
# Framed "/encr" requests program tunnel 1 to the edge with its keys, a framed "/policy"
# request the overlay route 10.99.0.0/24; a ping and a TCP transfer then cross the
# encrypted tunnel, and the status, tunnel and route views show it.
# Usage: mgmt_e2e_test.sh AGENT_BINDIR TEST_BINDIR VETH_SCRIPT_DIR      (root)
set -u
AGENT=$1/corvane-endpoint-agent
BIN=$2
A=cea-h11-a$$
B=cea-h11-b$$
WORK=$(mktemp -d)
AGENT_PID=""
EDGE_PID=""
FAILS=0

cleanup() {
  [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null
  [ -n "$EDGE_PID" ] && kill "$EDGE_PID" 2>/dev/null
  wait 2>/dev/null
  netns_down "$A" "$B"
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/../lib/checks.sh"
source "$3/veth_pair.sh"
veth_pair_up "$A" "$B" "h11$$" || exit 1
# Without a default route in A, 10.99.0.1 is reachable only through the tunnel.
ip -n "$A" route del default

edge_up "$B" "$BIN" 172.16.50.1 300 > "$WORK/edge.out" 2> "$WORK/edge.err"

CEA_CONF_BASE_DIR=$WORK ip netns exec "$A" "$AGENT" -utunmanual 1 -utunip 172.16.50.1 \
  > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!
api() {  # api METHOD PATH [curl args...]
  local m=$1 p=$2
  shift 2
  ip netns exec "$A" curl -s -m 60 -X "$m" "$@" "http://127.0.0.1:9091$p"
}
until_true 60 api GET /oper/query/version >/dev/null
until_true 60 eval 'ip -n "$A" -br addr show | grep -q 172.16.50.1'
check "no path to the edge's network before configuration" bash -c "! ip netns exec $A ping -c 1 -W 1 10.99.0.1 >/dev/null 2>&1"

frame() {  # frame TYPE JSON FILE
  "$BIN/cea_mgmt_frame" "$1" "$2" > "$3"
}
frame 4 '{"tunnelId":1,"remotevtep":"192.168.77.2","encrypt":true,"remoteHostName":"edge-one"}' "$WORK/tunnel"
frame 5 "{\"tunnelIdList\":[1],\"dir\":\"INGRESS\",\"version\":1,\"algorithm\":\"IPSEC_CRYPTO_ALG_AES_CBC_128\",
  \"encrKey\":\"$ENCR_I\",\"hashAlgorithm\":\"IPSEC_INTEG_ALG_SHA1_96\",\"hashKey\":\"$AUTH_I\"}" "$WORK/key-in"
frame 5 "{\"tunnelIdList\":[1],\"dir\":\"EGRESS\",\"version\":2,\"algorithm\":\"IPSEC_CRYPTO_ALG_AES_CBC_128\",
  \"encrKey\":\"$ENCR_E\",\"hashAlgorithm\":\"IPSEC_INTEG_ALG_SHA1_96\",\"hashKey\":\"$AUTH_E\"}" "$WORK/key-out"
frame 8 '{"routes":[{"address":"10.99.0.0/24","tunnelId":1}]}' "$WORK/route"
frame 4 '{"tunnelId":2,"remotevtep":"192.168.77.9","remoteHostName":"intruder"}' "$WORK/other-tunnel"
frame 8 '{"routes":[{"address":"10.98.0.0/24","tunnelId":2}]}' "$WORK/other-route"

# Another local user reaches the port but may not program the data plane; the views the
# desktop user's tray reads stay open to it.
as_other() {  # as_other METHOD PATH < BODY: the status of a request from user nobody
  ip netns exec "$A" setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 60 -X "$1" \
    --data-binary @- -o /dev/null -w '%{http_code}' "http://127.0.0.1:9091$2"
}
check "another user cannot program tunnels" [ "$(as_other POST /encr < "$WORK/other-tunnel")" = 403 ]
check "another user cannot program routes" [ "$(as_other POST /policy < "$WORK/other-route")" = 403 ]
check "another user reads the status" [ "$(as_other GET /oper/query/status < /dev/null)" = 200 ]

# Keys first: they wait in the cache until their tunnel comes.
for f in key-in key-out tunnel; do
  check "POST /encr $f" [ "$(api POST /encr --data-binary @"$WORK/$f" -o /dev/null -w '%{http_code}')" = 200 ]
done
check "POST /policy route" [ "$(api POST /policy --data-binary @"$WORK/route" -o /dev/null -w '%{http_code}')" = 200 ]
check "a page elsewhere cannot program tunnels" \
  [ "$(api POST /encr --data-binary @"$WORK/tunnel" -H 'Origin: https://evil.example' -o /dev/null -w '%{http_code}')" = 403 ]

# The tunnel's socket comes up on the agent's own thread after the answer.
check "ping A->B through the encrypted tunnel" until_true 60 ip netns exec "$A" ping -q -c 3 -i 0.2 -W 2 10.99.0.1
iperf_up "$B" 10.99.0.1 "$WORK/iperf.pid"
check "TCP transfer A->B" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 2M --logfile "$WORK/tcp.log"
[ -f "$WORK/iperf.pid" ] && kill "$(cat "$WORK/iperf.pid")" 2>/dev/null

# The views: the tunnel is Green once keepalives came, encrypted, with traffic both ways.
until_true 60 eval 'api GET /oper/query/tunnels | grep -q "\"Green\""'
TUNNELS=$(api GET /oper/query/tunnels)
echo "$TUNNELS" > "$WORK/tunnels.json"
check "tunnel view: one encrypted Green tunnel to the edge with traffic" python3 - "$WORK/tunnels.json" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
ok = (len(t) == 1 and t[0]["tunnelinst"] == 1 and t[0]["tunneldst"].startswith("192.168.77.2")
      and t[0]["encr"] is True and t[0]["tunnelstate"] == "Green" and t[0]["tunnelname"] == "edge-one"
      and int(t[0]["transmitedpackets"]) >= 3 and int(t[0]["receivedpackets"]) >= 3
      and int(t[0]["transmitedbytes"]) > 100000)
sys.exit(0 if ok else 1)
PY
ROUTES=$(api GET /oper/query/overlayRoutes)
check "the other user's route was not applied" bash -c "! grep -q '10.98.0.0' <<<'$ROUTES'"
check "route view shows 10.99.0.0/24 via the edge" bash -c "grep -q '\"cidr\": \"10.99.0.0/24\"' <<<'$ROUTES' &&
  grep -q '\"remoteTunnelEndPoint\": \"192.168.77.2\"' <<<'$ROUTES' && grep -q '\"tunnelDescription\": \"edge-one\"' <<<'$ROUTES'"
api GET /oper/query/status > "$WORK/status.json"
check "status view answers with its 19 keys" python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
sys.exit(0 if len(s) == 19 and s["utunIp"] == "" and s["heartbeatState"] == "" else 1)' "$WORK/status.json"
# What the client's pages hold: its own decoders over the agent's replies.
DEC="$BIN/cea_mgmt_client_decode"
client_has() {  # client_has KIND PATH LINE...
  local kind=$1 path=$2 out
  shift 2
  out=$(api GET "$path" | "$DEC" "$kind") || { echo "$out"; return 1; }
  for l in "$@"; do grep -qxF "$l" <<<"$out" || { echo "missing $l in: $out"; return 1; }; done
}
check "client decodes the tunnel page" client_has tunnels /oper/query/tunnels rows=1 tunnelinst=1 encr=true \
  tunnelstate=Green tunnelname=edge-one
check "client decodes the routes page" client_has routes /oper/query/overlayRoutes rows=1 cidr=10.99.0.0/24 \
  remoteTunnelEndPoint=192.168.77.2 tunnelid=1 tunnelDescription=edge-one
check "client decodes the status page" client_has status /oper/query/status heartbeatok=false
check "client decodes the about page" client_has version /oper/query/version version=1.2.0
check "client decodes the settings page" client_has preferences /oper/preferences logLevel=4
check "client decodes the messages page" client_has messages /oper/messages
check "key material never logged" bash -c "! grep -qiE '$ENCR_I|$ENCR_E|$AUTH_I|$AUTH_E' '$WORK/agent.out'"

# Removing the tunnel through /encr stops the traffic.
frame 4 '{"tunnelId":1,"oper":"DEL"}' "$WORK/del"
api POST /encr --data-binary @"$WORK/del" >/dev/null
check "tunnel view empty after DEL" until_true 60 eval '[ "$(api GET /oper/query/tunnels)" = "null" ]'
check "no ping after DEL" until_true 60 bash -c "! ip netns exec $A ping -c 1 -W 1 10.99.0.1 >/dev/null 2>&1"

if [ "$FAILS" != 0 ]; then
  echo "--- tunnels"; cat "$WORK/tunnels.json"
  echo "--- status"; cat "$WORK/status.json"
  echo "--- agent output"; tail -30 "$WORK/agent.out"
  echo "--- edge stderr"; tail -5 "$WORK/edge.err"
fi
exit "$FAILS"
