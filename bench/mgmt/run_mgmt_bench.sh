#!/bin/bash
# Control-message benchmarks (root):
#  1. one heartbeat configuration array of 5000 overlay routes and 100 tunnels applied to the
#     real data plane with real OS routes (mgmt_apply_bench; target under 1 s);
#  2. the same configuration through the real agent as framed "/encr" and "/policy" requests;
#  3. "/oper/query/status" of the real agent under wrk (64 connections) against nginx serving a
#     static file in the same namespace and run (targets: at least 0.7x nginx, p99 under 5 ms).
# Usage: bench/mgmt/run_mgmt_bench.sh BUILD_DIR [SECONDS]
set -u
BUILD=$1
SECS=${2:-10}
A=cea-h11-bA$$
B=cea-h11-bB$$
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/../../tests/tunnel_netns/veth_pair.sh"
veth_pair_up "$A" "$B" "hb$$" || exit 1
echo "cores: $(nproc)"

echo "== 1. configuration array applied in process"
ip netns exec "$A" "$BUILD/bench/mgmt_apply_bench" 5000 100

echo "== 2. the same through the real agent as framed requests"
CEA_CONF_BASE_DIR=$WORK ip netns exec "$A" "$BUILD/bin/corvane-endpoint-agent" -utunmanual 1 -utunip 172.16.50.1 \
  -loglevel 3 > "$WORK/agent.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do ip -n "$A" -br addr show | grep -q 172.16.50.1 && break; sleep 0.1; done
for t in $(seq 1 100); do
  "$BUILD/tests/cea_mgmt_frame" 4 "{\"tunnelId\":$t,\"remotevtep\":\"192.168.77.2\",\"remotePort\":$((7000 + t))}" \
    > "$WORK/t$t"
done
python3 - "$WORK/routes.json" <<'PY'
import json, sys
json.dump({"routes": [{"address": "10.%d.%d.0/24" % (r // 256, r % 256), "tunnelId": 1 + r % 100}
                      for r in range(5000)]}, open(sys.argv[1], "w"))
PY
"$BUILD/tests/cea_mgmt_frame" 8 - < "$WORK/routes.json" > "$WORK/routes.frame"
START=$(date +%s.%N)
for t in $(seq 1 100); do
  ip netns exec "$A" curl -s -o /dev/null --data-binary @"$WORK/t$t" http://127.0.0.1:9091/encr
done
MID=$(date +%s.%N)
ip netns exec "$A" curl -s -o /dev/null --data-binary @"$WORK/routes.frame" http://127.0.0.1:9091/policy
END=$(date +%s.%N)
N=$(ip -n "$A" route show | grep -c '^10\.')
awk -v s="$START" -v m="$MID" -v e="$END" -v n="$N" 'BEGIN {
  printf "100 tunnel requests %.0f ms (curl start-up included), 5000 routes in one request %.0f ms, total %.0f ms; OS routes: %d\n",
    (m - s) * 1000, (e - m) * 1000, (e - s) * 1000, n }'

echo "== 3. /oper/query/status under wrk against nginx, same namespace"
printf 'RootHandler\n' > "$WORK/index.txt"
mkdir -p "$WORK/logs"
cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:9093;
    location / { root $WORK; try_files /index.txt =404; }
  }
}
CONF
ip netns exec "$A" nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS+=($!)
sleep 1
run() {  # url -> "rps p99"
  ip netns exec "$A" wrk -t4 -c64 -d"${SECS}s" --latency "$1" > "$WORK/wrk.out"
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out") $(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}
set -- $(run http://127.0.0.1:9091/oper/query/status)
AGENT_RPS=$1 AGENT_P99=$2
set -- $(run http://127.0.0.1:9093/)
NGINX_RPS=$1 NGINX_P99=$2
echo "agent /oper/query/status: $AGENT_RPS req/s  p99 $AGENT_P99"
echo "nginx static file       : $NGINX_RPS req/s  p99 $NGINX_P99"
awk -v a="$AGENT_RPS" -v n="$NGINX_RPS" 'BEGIN { printf "ratio agent/nginx: %.2f (target >= 0.7)\n", a / n }'

echo "== 4. tunnel throughput with the tunnel programmed through /encr on the real agent"
ip netns exec "$B" "$BUILD/tests/cea_test_edge" --tun edge0 --rx-encr $ENCR_E --rx-auth $AUTH_E \
  --tx-encr $ENCR_I --tx-auth $AUTH_I --ka-ms 1000 >/dev/null 2>"$WORK/edge.err" &
PIDS+=($!)
for _ in $(seq 50); do ip -n "$B" link show edge0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$B" addr add 10.99.0.1/24 dev edge0
ip -n "$B" link set edge0 up
ip -n "$B" route add 172.16.50.1/32 dev edge0
F="$BUILD/tests/cea_mgmt_frame"
"$F" 5 "{\"tunnelIdList\":[200],\"dir\":\"INGRESS\",\"version\":1,\"algorithm\":1,\"encrKey\":\"$ENCR_I\",\"hashAlgorithm\":2,\"hashKey\":\"$AUTH_I\"}" > "$WORK/k1"
"$F" 5 "{\"tunnelIdList\":[200],\"dir\":\"EGRESS\",\"version\":2,\"algorithm\":1,\"encrKey\":\"$ENCR_E\",\"hashAlgorithm\":2,\"hashKey\":\"$AUTH_E\"}" > "$WORK/k2"
"$F" 4 '{"tunnelId":200,"remotevtep":"192.168.77.2","encrypt":true,"remoteHostName":"edge"}' > "$WORK/t200"
"$F" 8 '{"routes":[{"address":"10.99.0.0/24","tunnelId":200}]}' > "$WORK/r200"
for f in k1 k2 t200; do ip netns exec "$A" curl -s -o /dev/null --data-binary @"$WORK/$f" http://127.0.0.1:9091/encr; done
ip netns exec "$A" curl -s -o /dev/null --data-binary @"$WORK/r200" http://127.0.0.1:9091/policy
sleep 1
ip netns exec "$A" ping -c 1 -W 2 10.99.0.1 >/dev/null || echo "warning: tunnel not up" >&2
gbits() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' "$1"; }
for dir in up down; do
  ip netns exec "$B" iperf3 -s -1 -B 10.99.0.1 >/dev/null 2>&1 &
  sleep 0.5
  R=(); [ "$dir" = down ] && R=(-R)
  ip netns exec "$A" iperf3 -c 10.99.0.1 -t "$SECS" "${R[@]}" -J > "$WORK/tcp.$dir.json" 2>/dev/null
done
echo "encrypted tunnel via /encr: A->B $(gbits "$WORK/tcp.up.json") Gbit/s, B->A $(gbits "$WORK/tcp.down.json") Gbit/s"
