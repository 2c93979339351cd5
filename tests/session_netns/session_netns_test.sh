#!/bin/bash
# The session engine of the real agent against the namespace cloud and the test edge.
# Namespace A runs the agent; namespace B the edge (192.168.77.2), the binding server
# address (.3, which the agent routes itself) and the fake cloud program (.4, TLS with a test
# CA, every request checked strictly); a veth pair joins them (A .1). A session is started through the agent's
# "/login" (as a browser) and its login callback on loopback, as the identity provider's redirect would, each
# login with a session token of its own.
#   login -> registration, TUN, first heartbeat with configuration -> tunnel carries a ping
#   and a TCP transfer -> attach; an address change tears down and attaches again; heartbeat
#   replies 500, garbage, slow, EXIT_RETRY and a cloud that is down leave the agent running
#   and it recovers; a 401 removes TUN, routes and tunnels; a login while the cloud is down
#   fails without building anything and the next one succeeds.
# Usage: session_netns_test.sh BUILD_DIR TUNNEL_TEST_DIR      (root; cleans up after itself)
set -u
BUILD=$1
AGENT=$BUILD/bin/corvane-endpoint-agent
source "$2/veth_pair.sh"
A=cea-h12s-a-$$
B=cea-h12s-b-$$
WORK=$(mktemp -d /tmp/cea-h12s-XXXXXX)
CONF=$WORK/conf
MSGS=$CONF/Corvane/cvc/messages.txt
TOKEN=tok-e2e-h12s
BASE=https://192.168.77.4:8443

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/../lib/session.sh"
trap 'session_down "$A" "$B"' EXIT
inA() { ip netns exec "$A" "$@"; }
admin() { ip netns exec "$B" curl -s -X POST --data "$2" "$ADMIN/admin/$1" >/dev/null; }
count() { ip netns exec "$B" curl -s "$ADMIN/admin/requests?path=$1" | jq length; }
violations() { ip netns exec "$B" curl -s "$ADMIN/admin/violations"; }
# Tunnel 1 to the edge with both keys and the edge's network, as the first heartbeat after
# a registration carries it.
CONFIG='[{"TUNNEL":{"tunnelId":1,"remotevtep":"192.168.77.2","remoteHostName":"edge-IPV4-test","encrypt":true}},
{"KEY":{"tunnelIdList":[1],"dir":"EGRESS","version":2,"keyid":1,"algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128",
 "encrKey":"2b7e151628aed2a6abf7158809cf4f3c","hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96",
 "hashKey":"0102030405060708090a0b0c0d0e0f1011121314"}},
{"KEY":{"tunnelIdList":[1],"dir":"INGRESS","version":1,"keyid":1,"algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128",
 "encrKey":"000102030405060708090a0b0c0d0e0f","hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96",
 "hashKey":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"}},
{"OVERLAY":{"dpdId":1,"routes":[{"address":"10.99.0.0/24","tunnelId":1,"v4Orv6":"IPv4"}]}}]'
push_config() { admin heartbeat "{\"config\":$CONFIG}"; }
status() { inA curl -s http://127.0.0.1:9091/oper/query/status; }
field() { status | jq -r --arg k "$1" 'if has($k) then .[$k] else "" end' 2>/dev/null; }
has_msg() { grep -qF "$1" "$MSGS" 2>/dev/null; }
tun_up() { inA ip -o addr show | grep -q "inet 172.16.50.1"; }
no_tun() { ! tun_up && ! inA ip route show | grep -q "10.99.0.0/24"; }
wait_heartbeat() {  # waits for the next heartbeat after the current count
  local n
  n=$(count /ceasvc/heartbeat)
  until_true 60 eval '[ "$(count /ceasvc/heartbeat)" -gt "$n" ]'
}

veth_pair_up "$A" "$B" $$ || exit 1
ip -n "$B" addr add 192.168.77.4/24 dev vb_$$

start_edge() {
  [ -n "$EDGE_PID" ] && kill "$EDGE_PID" 2>/dev/null && wait "$EDGE_PID" 2>/dev/null
  edge_up "$B" "$BUILD/tests" 172.16.50.1 500 > "$WORK/edge.out" 2>&1
}
LOGINS=0
login() {  # a new session token for each login, as the identity provider gives
  local data token
  LOGINS=$((LOGINS + 1))
  token=$TOKEN-$LOGINS
  admin session "{\"token\":\"$token\"}"
  data=$(python3 -c 'import json,gzip,base64,urllib.parse,sys
d={"id":sys.argv[1],"sessionId":"s-1","email":"alice@example.com","exp":{"epochSecond":4102444800}}
print(urllib.parse.quote(base64.b64encode(gzip.compress(json.dumps(d).encode())).decode(),safe=""))' "$token")
  inA curl -s -o /dev/null -A "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0" http://127.0.0.1:9091/login
  inA curl -s -o /dev/null "http://127.0.0.1:9091/auth/login?name=alice&DATA=$data"
}

start_edge
cloud_up "$B" "$BUILD/bin" --listen 192.168.77.4 --port 8443 --ip 192.168.77.4 --admin-port 8181 --node-id 70000 \
  --tep-ip 172.16.50.1 --tls-servers 192.168.77.3 || exit 1
mkdir -p "$CONF"
# The certificate of the cloud is trusted through the test CA only; the geolocation
# services are unreachable at once instead of after their time-outs.
env CEA_CONF_BASE_DIR=$CONF CEA_EXTRA_CA_FILE=$WORK/ca.pem CEA_MOCK_PFM=linux "${NO_GEO[@]}" \
  ip netns exec "$A" "$AGENT" -cCPBaseUrl "$BASE" > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!
agent_serving "$A" "$WORK/agent.out" || exit 1

# report: what explains a failure: the agent's warnings and its last lines, its messages, the
# cloud's violations (the work folder is kept in CEA_KEEP_LOGS when set).
report() {
  [ -n "${CEA_KEEP_LOGS:-}" ] && cp -r "$WORK" "$CEA_KEEP_LOGS"
  echo "--- agent"; grep -E 'level=(error|warning)' "$WORK/agent.out" | tail -30
  echo "--- agent (end)"; tail -n 20 "$WORK/agent.out"
  echo "--- messages"; tail -n 40 "$MSGS"
  echo "--- cloud violations"; violations
}

# --- login: registration, TUN, configuration, tunnel traffic, attach
push_config
login
check "session attached (Connected)" until_true 60 bash -c "grep -qF 'Device attach successful' $MSGS"
# Nothing below can pass without the session: what happened instead, within the test's time.
[ "$FAILS" = 0 ] || { report; exit 1; }
# The state, the TUN and its route follow the attach on the agent's own threads.
check "login state Login, Connected" until_true 60 eval '[ "$(field loginState)/$(field connectivityState)" = "Login/Connected" ]'
check "one registration, one attach" until_true 60 eval '[ "$(count /ceasvc/register)" = 1 -a "$(count /ceasvc/device-event)" = 1 ]'
check "TUN with the tunnel address" until_true 60 tun_up
check "overlay route into the TUN" until_true 60 bash -c "ip netns exec $A ip route show | grep -q '^10.99.0.0/24 dev'"
until_true 60 inA ping -c 1 -W 1 10.99.0.1 >/dev/null  # the tunnel turns Green on the edge's keepalives
check "ping through the tunnel" inA ping -c 3 -i 0.2 -W 2 10.99.0.1
iperf_up "$B" 10.99.0.1 "$WORK/iperf.pid"
check "TCP transfer through the tunnel" inA iperf3 -c 10.99.0.1 -n 2M --logfile "$WORK/tcp.log"
check "session token never logged" bash -c "! grep -qF '$TOKEN' $WORK/agent.out $CONF/Corvane/cvc/*.log 2>/dev/null"

# --- heartbeat faults: the agent keeps running and recovers
admin heartbeat '[{"status":500,"raw":"internal error"},{"config":"{\u0001 not json"},{"delayMs":2000},{"config":"EXIT_RETRY"}]'
for k in 500 garbage slow exit; do wait_heartbeat || echo "no heartbeat after $k"; done
check "EXIT_RETRY reported" has_msg "cCP services are partially unavailable"
# The reply was held 2 s; a loaded machine adds to that, never takes from it.
check "slow reply measured as a long round trip" \
  until_true 60 grep -qE "Heartbeat RTT is ([2-9][0-9]{3}|[0-9]{5,}) mls" "$WORK/agent.out"
check "still Connected after 500, garbage, slow and EXIT_RETRY" [ "$(field loginState)" = "Login" ]
wait_heartbeat
# The cloud counts the heartbeat before the agent has read the answer.
check "heartbeat alive again" until_true 60 eval '[ "$(field heartbeatok)" = true ]'
# The cloud is unreachable, the edge is not. A rule, not a route: the agent holds a host route
# to the cloud for the session, which a route of the same prefix could not displace.
inA ip rule add to 192.168.77.4 prohibit priority 100
# The next heartbeat finds the cloud down.
check "heartbeat marked failed while the cloud is down" until_true 60 eval '[ "$(field heartbeatok)" = false ]'
check "agent survives a cloud outage" kill -0 "$AGENT_PID"
inA ip rule del to 192.168.77.4 prohibit priority 100
check "heartbeats resume when the cloud is back" wait_heartbeat
check "heartbeat alive when the cloud is back" until_true 60 eval '[ "$(field heartbeatok)" = true ]'
check "tunnel still carries traffic" inA ping -c 2 -i 0.2 -W 2 10.99.0.1

# --- address change: tear down, register and attach again (a heartbeat may come first)
push_config; push_config; push_config
inA ip addr del 192.168.77.1/24 dev va_$$
inA ip addr add 192.168.77.11/24 dev va_$$
inA ip route add default via 192.168.77.2
start_edge  # the edge learns the agent's new address from its first datagram
check "address change registers again" until_true 60 eval '[ "$(count /ceasvc/register)" = 2 ]'
check "address change reported" has_msg "Private IP changed to 192.168.77.11"
check "attached again" until_true 60 bash -c "[ \$(grep -cF 'Device attach successful' $MSGS) -ge 2 ]"
check "TUN made again" until_true 60 tun_up
check "ping through the new tunnel" until_true 60 inA ping -c 1 -W 1 10.99.0.1

# --- 401: the clean-up removes TUN, routes and tunnels
admin session '{"revoked":true}'
check "401 ends the session" until_true 60 bash -c "grep -qF 'Post logout actions completed' $MSGS"
check "login state Logout" until_true 60 eval '[ "$(field loginState)" = "Logout" ]'
check "TUN and overlay route gone" until_true 60 no_tun
check "no tunnel socket left" until_true 60 bash -c "[ \$(ip netns exec $A ss -uanH | grep -c ':6080') = 0 ]"
check "agent still running" kill -0 "$AGENT_PID"

# --- a login while the cloud is unreachable fails cleanly; the next one succeeds
inA ip route add prohibit 192.168.77.4/32
login
check "registration fails while the cloud is down" until_true 60 has_msg "Device Registration failed"
# The message comes before the state is set.
check "Disconnected, nothing built" until_true 60 eval '[ "$(status | jq -r '\''"\(.connectivityState) \(.loginState)"'\'')" = "Disconnected Logout" ] && ! tun_up'
inA ip route del prohibit 192.168.77.4/32
admin session '{"revoked":false}'
push_config
login
check "login succeeds when the cloud is back" until_true 60 bash -c "[ \$(grep -cF 'Device attach successful' $MSGS) -ge 3 ]"
check "tunnel carries traffic again" until_true 60 inA ping -c 1 -W 1 10.99.0.1

check "every request as the cloud expects it (session token, keys, types, order)" [ "$(violations)" = "[]" ]
kill -TERM "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null; AGENT_PID=""
[ "$FAILS" = 0 ] || report
exit "$FAILS"
