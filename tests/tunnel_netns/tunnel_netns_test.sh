#!/bin/bash
# The tunnel data plane against the real kernel. Namespace A runs the agent's data plane
# (cea_tunnel_driver), namespace B the test edge; a veth pair joins them:
#   A: veth 192.168.77.1/24, default via .2, TUN 172.16.50.1   B: veth .2 and .3 (binding
#   server), edge TUN 10.99.0.1/24 with a route back to 172.16.50.1.
# Usage: tunnel_netns_test.sh BINDIR TESTDATA_DIR        (root; cleans up after itself)
set -u
BIN=$1
TESTDATA=$2
A=cea_tnA_$$
B=cea_tnB_$$
WORK=$(mktemp -d)
DRV_PID=""
EDGE_PID=""
FAILS=0

cleanup() {
  [ -n "$DRV_PID" ] && kill "$DRV_PID" 2>/dev/null
  [ -n "$EDGE_PID" ] && kill "$EDGE_PID" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
  else
    echo "FAIL $name"
    FAILS=$((FAILS + 1))
  fi
}

source "$(dirname "$0")/veth_pair.sh"
veth_pair_up "$A" "$B" $$ || exit 1

# The edge: decrypts with the agent's egress keys, encrypts with its ingress keys.
ip netns exec "$B" "$BIN/cea_test_edge" --tun edge0 --rx-encr $ENCR_E --rx-auth $AUTH_E \
  --tx-encr $ENCR_I --tx-auth $AUTH_I --spi 1 --ka-ms 500 --bind-log "$WORK/bind.log" \
  > "$WORK/edge.out" 2> "$WORK/edge.err" &
EDGE_PID=$!
for _ in $(seq 50); do ip -n "$B" link show edge0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$B" addr add 10.99.0.1/24 dev edge0
ip -n "$B" link set edge0 up
ip -n "$B" route add 172.16.50.1/32 dev edge0

# The agent side, driven over a pipe.
mkfifo "$WORK/in"
CEA_TEST_EGRESS_ENCR=$ENCR_E CEA_TEST_EGRESS_AUTH=$AUTH_E CEA_TEST_INGRESS_ENCR=$ENCR_I CEA_TEST_INGRESS_AUTH=$AUTH_I \
CEA_TEST_BASE_URL=https://192.168.77.9:8443 CEA_TEST_DNS_SERVERS=192.168.77.53 \
  ip netns exec "$A" "$BIN/cea_tunnel_driver" < "$WORK/in" > "$WORK/out" 2> "$WORK/drv.err" &
DRV_PID=$!
exec 3> "$WORK/in"
cmd() {  # sends one command and prints its answer (safe inside $(...): no shared counter)
  local n
  n=$(($(grep -c '^@' "$WORK/out") + 1))
  echo "$*" >&3
  for _ in $(seq 200); do
    [ "$(grep -c '^@' "$WORK/out")" -ge "$n" ] && break
    sleep 0.05
  done
  grep '^@' "$WORK/out" | sed -n "${n}p"
}
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }

cmd intervals 1 1 >/dev/null
TUN=$(cmd tun 172.16.50.1 | awk '{print $2}')
THREADS0=$(cmd threads | awk '{print $2}')
cmd stun 192.168.77.3 172.16.50.1 abc 7 >/dev/null
cmd tunnel 1 192.168.77.2 >/dev/null
cmd route 10.99.0.0/24 1 >/dev/null

# Orange -> Green: keepalives from the edge arrive on the tunnel.
KA0=$(cmd state 1 | field kaRx)
GREEN=0
for _ in $(seq 40); do
  [ "$(cmd state 1 | field kaRx)" -gt 0 ] && GREEN=1 && break
  sleep 0.1
done
check "tunnel Orange->Green on keepalives (kaRx $KA0 -> >0)" [ "$GREEN" = 1 ]

check "ping A->B through the encrypted tunnel" ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.99.0.1
check "ping B->A through the encrypted tunnel" ip netns exec "$B" ping -c 3 -i 0.2 -W 2 172.16.50.1

ip netns exec "$B" iperf3 -s -D -B 10.99.0.1 --pidfile "$WORK/iperf.pid" >/dev/null 2>&1
sleep 0.3
check "TCP transfer A->B" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M --logfile "$WORK/tcp1.log"
check "TCP transfer B->A" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M -R --logfile "$WORK/tcp2.log"
kill "$(cat "$WORK/iperf.pid")" 2>/dev/null

# The kernel hands the TUN reader TCP super-packets, which leave as MSS-sized frames, and
# received segments of one flow go into the TUN together: fewer TUN packets than inner ones.
OFF=$(cmd offload)
check "TUN opened with offloads ($OFF)" [ "$(echo "$OFF" | field vnet)" = 1 ]
check "super-packets read: more inner packets than TUN reads" \
  [ "$(echo "$OFF" | field segments)" -gt "$(echo "$OFF" | field reads)" ]
check "no super-packet left unsent" [ "$(echo "$OFF" | field unsent)" = 0 ]
TUNRX=$(ip netns exec "$A" cat "/sys/class/net/$TUN/statistics/rx_packets")
check "received segments coalesced (TUN rx $TUNRX < inner $(echo "$OFF" | field tunwrites))" \
  [ "$TUNRX" -lt "$(echo "$OFF" | field tunwrites)" ]
sleep 1.1
check "the edge decoded every frame ($(tail -1 "$WORK/edge.err"))" bash -c "tail -1 '$WORK/edge.err' | grep -q 'rxBad=0 '"
# Frames are encrypted on several threads but leave in the order they were numbered (the
# veth pair itself may, rarely, swap two when the sending thread changes cores).
EDGE_LAST=$(tail -1 "$WORK/edge.err")
check "the edge received the frames in sequence-number order ($EDGE_LAST)" \
  [ $(($(echo " $EDGE_LAST" | field rxReorder) * 1000)) -le "$(echo " $EDGE_LAST" | field rxData)" ]

STATE=$(cmd state 1)
check "datagrams were encrypted (seq > 0: $STATE)" [ "$(echo "$STATE" | field seq)" -gt 0 ]

# Binding requests: the exact bytes, built independently by the vector generator.
for _ in $(seq 40); do [ -s "$WORK/bind.log" ] && break; sleep 0.1; done
WANT=$(cd "$TESTDATA" && python3 -c 'import gen_vectors as g; print(g.bind_request(1, "abc", 7, [172, 16, 50, 1]).hex())')
check "binding request bytes" [ "$(head -1 "$WORK/bind.log")" = "$WANT" ]

# Redirection on and off changes the namespace's routes.
cmd saas 1 >/dev/null
cmd redirect 1 1 >/dev/null
R=$(ip -n "$A" route show)
check "redirection on: 0.0.0.0/1 and 128.0.0.0/1 into the TUN" \
  bash -c "grep -q '^0.0.0.0/1 dev $TUN' <<<'$R' && grep -q '^128.0.0.0/1 dev $TUN' <<<'$R'"
check "redirection on: host routes for the cloud host and the DNS server" \
  bash -c "grep -q '^192.168.77.9 via 192.168.77.2' <<<'$R' && grep -q '^192.168.77.53 via 192.168.77.2' <<<'$R'"
cmd redirect 0 0 >/dev/null
R=$(ip -n "$A" route show)
check "redirection off: routes gone" bash -c "! grep -qE '^(0.0.0.0/1|128.0.0.0/1|192.168.77.9|192.168.77.53) ' <<<'$R'"
cmd redirect 1 1 >/dev/null
cmd remove 1 >/dev/null
R=$(ip -n "$A" route show)
check "removing the redirection's tunnel switches it off" \
  bash -c "! grep -qE '^(0.0.0.0/1|128.0.0.0/1|192.168.77.9|192.168.77.53|192.168.77.2) ' <<<'$R'"

# Removing the tunnel leaves no socket, thread or route behind (the binding client's own
# tunnel 9000 keeps its socket until the clean-up).
cmd remove 9000 >/dev/null
SOCKS=$(ip netns exec "$A" ss -uanH 'sport = :6080' | wc -l)
check "no tunnel socket left ($SOCKS)" [ "$SOCKS" = 0 ]
THREADS1=$(cmd threads | awk '{print $2}')
check "no tunnel thread left ($THREADS0 + binding client = $THREADS1)" [ "$THREADS1" -le $((THREADS0 + 1)) ]

cmd quit >/dev/null
wait "$DRV_PID"
DRV_PID=""

# The same traffic on a TUN without offloads (as where the kernel refuses them).
exec 3>&-
rm -f "$WORK/in"
mkfifo "$WORK/in"
CEA_TUN_OFFLOAD=0 CEA_TEST_EGRESS_ENCR=$ENCR_E CEA_TEST_EGRESS_AUTH=$AUTH_E CEA_TEST_INGRESS_ENCR=$ENCR_I \
CEA_TEST_INGRESS_AUTH=$AUTH_I ip netns exec "$A" "$BIN/cea_tunnel_driver" < "$WORK/in" > "$WORK/out" 2> "$WORK/drv.err" &
DRV_PID=$!
exec 3> "$WORK/in"
cmd tun 172.16.50.1 >/dev/null
cmd tunnel 1 192.168.77.2 >/dev/null
cmd route 10.99.0.0/24 1 >/dev/null
ip netns exec "$A" ping -c 1 -W 2 10.99.0.1 >/dev/null
ip netns exec "$B" iperf3 -s -D -B 10.99.0.1 --pidfile "$WORK/iperf.pid" >/dev/null 2>&1
sleep 0.3
check "offloads refused: TUN plain ($(cmd offload))" [ "$(cmd offload | field vnet)" = 0 ]
check "offloads refused: TCP transfer A->B" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M --logfile "$WORK/tcp3.log"
check "offloads refused: TCP transfer B->A" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M -R --logfile "$WORK/tcp4.log"
kill "$(cat "$WORK/iperf.pid")" 2>/dev/null
sleep 1.1
check "offloads refused: the edge decoded every frame" bash -c "tail -1 '$WORK/edge.err' | grep -q 'rxBad=0 '"
cmd quit >/dev/null
wait "$DRV_PID"
DRV_PID=""
if [ "$FAILS" != 0 ]; then
  echo "--- driver stderr"; tail -20 "$WORK/drv.err"
  echo "--- edge stderr"; tail -3 "$WORK/edge.err"
fi
exit "$FAILS"
