#!/bin/bash
# Tunnel throughput: iperf3 TCP (one stream, 10 s, both directions) through the agent's data
# plane and the test edge between two network namespaces, with encryption on and off, and
# through wireguard-go between the same namespaces as the reference; then 64-byte UDP
# packets per second through the data plane. Prints each figure and the ratios, and the CPU
# seconds per gigabit carried on namespace A's side (the data plane; wireguard-go's process there).
# Usage (root): bench/tunnel/tunnel_bench.sh BUILD_DIR/tests [SECONDS]
set -u
BIN=$1
SECS=${2:-10}
A=cea_bnA_$$
B=cea_bnB_$$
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
veth_pair_up "$A" "$B" $$ || exit 1

gbits() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' "$1"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU seconds per gigabit carried: cpu_per_gbit TICKS_BEFORE TICKS_AFTER GBIT_PER_S
cpu_per_gbit() {
  python3 -c 'import os,sys; t=(int(sys.argv[2])-int(sys.argv[1]))/os.sysconf("SC_CLK_TCK"); g=float(sys.argv[3])*float(sys.argv[4]); print("%.2f" % (t/g) if g else "n/a")' "$1" "$2" "$3" "$SECS"
}
tcp_pair() {  # tcp_pair SERVER_NS SERVER_IP CLIENT_NS LABEL PID -> up down cpuUp cpuDown
  local t0 t1 t2 t3 up down
  ip netns exec "$1" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  sleep 0.5
  t0=$(cpu_ticks "$5")
  ip netns exec "$3" iperf3 -c "$2" -t "$SECS" -J > "$WORK/$4.up.json" 2>/dev/null
  t1=$(cpu_ticks "$5")
  ip netns exec "$1" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  sleep 0.5
  t2=$(cpu_ticks "$5")
  ip netns exec "$3" iperf3 -c "$2" -t "$SECS" -R -J > "$WORK/$4.down.json" 2>/dev/null
  t3=$(cpu_ticks "$5")
  up=$(gbits "$WORK/$4.up.json")
  down=$(gbits "$WORK/$4.down.json")
  echo "$up $down $(cpu_per_gbit "$t0" "$t1" "$up") $(cpu_per_gbit "$t2" "$t3" "$down")"
}

start_dataplane() {  # start_dataplane encrypted|clear
  local tx=()
  [ "$1" = encrypted ] && tx=(--tx-encr $ENCR_I --tx-auth $AUTH_I)
  ip netns exec "$B" "$BIN/cea_test_edge" --tun edge0 --rx-encr $ENCR_E --rx-auth $AUTH_E "${tx[@]}" --ka-ms 1000 \
    >/dev/null 2>"$WORK/edge.err" &
  EDGE=$!
  PIDS+=("$EDGE")
  for _ in $(seq 50); do ip -n "$B" link show edge0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$B" addr add 10.99.0.1/24 dev edge0
  ip -n "$B" link set edge0 up
  ip -n "$B" route add 172.16.50.1/32 dev edge0
  rm -f "$WORK/in"
  mkfifo "$WORK/in"
  if [ "$1" = encrypted ]; then
    export CEA_TEST_EGRESS_ENCR=$ENCR_E CEA_TEST_EGRESS_AUTH=$AUTH_E CEA_TEST_INGRESS_ENCR=$ENCR_I CEA_TEST_INGRESS_AUTH=$AUTH_I
  else
    unset CEA_TEST_EGRESS_ENCR CEA_TEST_EGRESS_AUTH CEA_TEST_INGRESS_ENCR CEA_TEST_INGRESS_AUTH
  fi
  ip netns exec "$A" "$BIN/cea_tunnel_driver" < "$WORK/in" > "$WORK/out" 2>/dev/null &
  DRV=$!
  PIDS+=("$DRV")
  exec 3> "$WORK/in"
  echo "tun 172.16.50.1" >&3
  echo "tunnel 1 192.168.77.2" >&3
  echo "route 10.99.0.0/24 1" >&3
  sleep 1
  ip netns exec "$A" ping -c 1 -W 2 10.99.0.1 >/dev/null || echo "warning: tunnel not up" >&2
}
stop_dataplane() {
  echo quit >&3
  exec 3>&-
  wait "$DRV" 2>/dev/null
  kill "$EDGE" 2>/dev/null
  wait "$EDGE" 2>/dev/null
}

echo "cores: $(nproc)"
start_dataplane encrypted
read -r ENC_UP ENC_DOWN ENC_CU ENC_CD <<<"$(tcp_pair "$B" 10.99.0.1 "$A" enc "$DRV")"
echo "data plane, encrypted:  A->B $ENC_UP Gbit/s, B->A $ENC_DOWN Gbit/s; CPU s/Gbit A->B $ENC_CU, B->A $ENC_CD"
ip netns exec "$B" iperf3 -s -1 -B 10.99.0.1 >/dev/null 2>&1 &
sleep 0.5
ip netns exec "$A" iperf3 -c 10.99.0.1 -u -l 64 -b 0 -t 5 -J > "$WORK/pps.json" 2>/dev/null
PPS=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["end"]["sum"]; print("%d sent/s, %d received/s, loss %.1f%%" % (s["packets"]/s["seconds"], (s["packets"]-s["lost_packets"])/s["seconds"], s["lost_percent"]))' "$WORK/pps.json" 2>/dev/null)
echo "data plane, encrypted:  64-byte UDP A->B $PPS"
stop_dataplane

start_dataplane clear
echo "encr-off 1" >&3
read -r CLR_UP CLR_DOWN CLR_CU CLR_CD <<<"$(tcp_pair "$B" 10.99.0.1 "$A" clr "$DRV")"
echo "data plane, clear:      A->B $CLR_UP Gbit/s, B->A $CLR_DOWN Gbit/s; CPU s/Gbit A->B $CLR_CU, B->A $CLR_CD"
stop_dataplane

# The reference: wireguard-go between the same namespaces.
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
for n in A B; do wg genkey > "$WORK/$n.key"; wg pubkey < "$WORK/$n.key" > "$WORK/$n.pub"; done
ip netns exec "$A" wireguard-go wgA >/dev/null 2>&1
ip netns exec "$B" wireguard-go wgB >/dev/null 2>&1
ip netns exec "$A" wg set wgA private-key "$WORK/A.key" listen-port 51820 peer "$(cat "$WORK/B.pub")" \
  allowed-ips 10.98.0.2/32 endpoint 192.168.77.2:51820
ip netns exec "$B" wg set wgB private-key "$WORK/B.key" listen-port 51820 peer "$(cat "$WORK/A.pub")" \
  allowed-ips 10.98.0.1/32 endpoint 192.168.77.1:51820
ip -n "$A" addr add 10.98.0.1/24 dev wgA && ip -n "$A" link set wgA up
ip -n "$B" addr add 10.98.0.2/24 dev wgB && ip -n "$B" link set wgB up
ip netns exec "$A" ping -c 1 -W 2 10.98.0.2 >/dev/null || echo "warning: wireguard-go not up" >&2
WGPID=""
for p in $(ip netns pids "$A"); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = wireguard-go ] && WGPID=$p; done
read -r WG_UP WG_DOWN WG_CU WG_CD <<<"$(tcp_pair "$B" 10.98.0.2 "$A" wg "$WGPID")"
echo "wireguard-go:           A->B $WG_UP Gbit/s, B->A $WG_DOWN Gbit/s; CPU s/Gbit A->B $WG_CU, B->A $WG_CD"
ip -n "$A" link del wgA 2>/dev/null
ip -n "$B" link del wgB 2>/dev/null

python3 - "$ENC_UP" "$ENC_DOWN" "$CLR_UP" "$CLR_DOWN" "$WG_UP" "$WG_DOWN" <<'PY'
import sys
eu, ed, cu, cd, wu, wd = (float(x or 0) for x in sys.argv[1:])
r = lambda a, b: "%.2f" % (a / b) if b else "n/a"
print("ratio to wireguard-go: encrypted A->B %s, B->A %s; clear A->B %s, B->A %s" % (r(eu, wu), r(ed, wd), r(cu, wu), r(cd, wd)))
PY
