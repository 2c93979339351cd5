#!/bin/bash
# Session engine benchmarks (root):
#  1. one heartbeat whose reply carries 1,000 overlay routes, handled by the session code and
#     applied to the real data plane with real OS routes (target under 100 ms);
#  2. the real agent idle in a session with 10 tunnels: resident memory and threads
#     (target under 20 MB).
# Usage: bench/session/run_session_bench.sh BUILD_DIR [ROUTES]
set -u
BUILD=$1
ROUTES=${2:-1000}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
A=cea-h12s-bA$$
B=cea-h12s-bB$$
WORK=$(mktemp -d /tmp/cea-h12s-bench-XXXXXX)
PIDS=()

source "$SRC/tests/lib/checks.sh"
source "$SRC/tests/lib/session.sh"
trap 'session_down "$A" "$B"' EXIT

source "$SRC/tests/tunnel_netns/veth_pair.sh"
veth_pair_up "$A" "$B" "sb$$" || exit 1
echo "cores: $(nproc)"

echo "== 1. heartbeat with $ROUTES routes"
ip netns exec "$A" "$BUILD/bench/session_heartbeat_bench" "$ROUTES" 50

echo "== 2. idle agent in a session with 10 tunnels"
ip netns exec "$B" "$BUILD/tests/cea_test_edge" --tun edge0 --rx-encr $ENCR_E --rx-auth $AUTH_E \
  --tx-encr $ENCR_I --tx-auth $AUTH_I --spi 1 --ka-ms 1000 > /dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$B" ip addr add 192.168.77.4/24 dev "vb_sb$$"
cloud_up "$B" "$BUILD/bin" --listen 192.168.77.4 --port 8443 --ip 192.168.77.4 --admin-port 8181 --node-id 70000 \
  --tep-ip 172.16.50.1 --tls-servers 192.168.77.3 || exit 1
PIDS+=($CLOUD_PID)
# The first heartbeat's configuration: 10 tunnels to the edge's address, their keys, one network each.
CONFIG=$(python3 -c 'import json
key=lambda d,v,e,h: {"KEY":{"tunnelIdList":list(range(1,11)),"dir":d,"version":v,"keyid":1,
  "algorithm":"IPSEC_CRYPTO_ALG_AES_CBC_128","encrKey":e,"hashAlgorithm":"IPSEC_INTEG_ALG_SHA1_96","hashKey":h}}
c=[{"TUNNEL":{"tunnelId":t,"remotevtep":"192.168.77.2","remotePort":6080 if t==1 else 7000+t,"encrypt":True}} for t in range(1,11)]
c+=[key("EGRESS",2,"2b7e151628aed2a6abf7158809cf4f3c","0102030405060708090a0b0c0d0e0f1011121314"),
    key("INGRESS",1,"000102030405060708090a0b0c0d0e0f","a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3")]
c+=[{"OVERLAY":{"routes":[{"address":"10.98.%d.0/24"%t,"tunnelId":t} for t in range(1,11)]}}]
print(json.dumps({"config":c}))')
ip netns exec "$B" curl -s -X POST --data '{"token":"bench-token"}' http://127.0.0.1:8181/admin/session >/dev/null
ip netns exec "$B" curl -s -X POST --data "$CONFIG" http://127.0.0.1:8181/admin/heartbeat >/dev/null
env CEA_CONF_BASE_DIR=$WORK/conf CEA_EXTRA_CA_FILE=$WORK/ca.pem CEA_MOCK_PFM=linux "${NO_GEO[@]}" \
  ip netns exec "$A" "$BUILD/bin/corvane-endpoint-agent" -cCPBaseUrl https://192.168.77.4:8443 > "$WORK/agent.out" 2>&1 &
AGENT=$!
PIDS+=($AGENT)
agent_serving "$A" "$WORK/agent.out" || exit 1
echo "before login: $(grep -E '^(VmRSS|Threads)' /proc/$AGENT/status | tr -s ' \t' ' ' | tr '\n' ' ')"
callback_login "$A" bench-token
TUNNELS=$(ip netns exec "$A" curl -s http://127.0.0.1:9091/oper/query/tunnels | python3 -c \
  'import json,sys; d=json.load(sys.stdin); print(len(d) if isinstance(d,list) else len(d.get("tunnels") or []))' 2>/dev/null)
sleep 25  # two heartbeats and the keepalives settle
echo "in session ($TUNNELS tunnels listed), idle 25 s: $(grep -E '^(VmRSS|VmHWM|Threads)' /proc/$AGENT/status | tr -s ' \t' ' ' | tr '\n' ' ')"
