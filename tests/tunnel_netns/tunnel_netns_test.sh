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
  netns_down "$A" "$B"
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/veth_pair.sh"
veth_pair_up "$A" "$B" $$ || exit 1

# The edge: decrypts with the agent's egress keys, encrypts with its ingress keys.
edge_up "$B" "$BIN" 172.16.50.1 500 --bind-log "$WORK/bind.log" > "$WORK/edge.out" 2> "$WORK/edge.err"

# The agent side, driven over a pipe.
mkfifo "$WORK/in"
CEA_TEST_EGRESS_ENCR=$ENCR_E CEA_TEST_EGRESS_AUTH=$AUTH_E CEA_TEST_INGRESS_ENCR=$ENCR_I CEA_TEST_INGRESS_AUTH=$AUTH_I \
CEA_TEST_BASE_URL=https://192.168.77.9:8443 CEA_TEST_DNS_SERVERS=192.168.77.53 \
  ip netns exec "$A" "$BIN/cea_tunnel_driver" < "$WORK/in" > "$WORK/out" 2> "$WORK/drv.err" &
DRV_PID=$!
exec 3> "$WORK/in"
answers() { grep -c '^@' "$WORK/out"; }
cmd() {  # sends one command and prints its answer (safe inside $(...): no shared counter)
  local n
  n=$(($(answers) + 1))
  echo "$*" >&3
  until_true 60 eval '[ "$(answers)" -ge "$n" ]'
  grep '^@' "$WORK/out" | sed -n "${n}p"
}
# edge_stats: the edge's statistics line once it covers what was sent so far (the edge prints
# one a second: the second line from now counts all of it).
edge_stats() {
  local n
  n=$(wc -l <"$WORK/edge.err")
  until_true 60 eval '[ "$(wc -l <"$WORK/edge.err")" -ge $((n + 2)) ]'
  tail -1 "$WORK/edge.err"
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
check "tunnel Orange->Green on keepalives (kaRx $KA0 -> >0)" until_true 60 eval '[ "$(cmd state 1 | field kaRx)" -gt 0 ]'

check "ping A->B through the encrypted tunnel" ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.99.0.1
check "ping B->A through the encrypted tunnel" ip netns exec "$B" ping -c 3 -i 0.2 -W 2 172.16.50.1

iperf_up "$B" 10.99.0.1 "$WORK/iperf.pid"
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
EDGE_LAST=$(edge_stats)
check "the edge decoded every frame ($EDGE_LAST)" grep -q 'rxBad=0 ' <<<"$EDGE_LAST"
# Frames are encrypted on several threads but leave in the order they were numbered (the
# veth pair itself may, rarely, swap two when the sending thread changes cores).
check "the edge received the frames in sequence-number order ($EDGE_LAST)" \
  [ $(($(echo " $EDGE_LAST" | field rxReorder) * 1000)) -le "$(echo " $EDGE_LAST" | field rxData)" ]

STATE=$(cmd state 1)
check "datagrams were encrypted (seq > 0: $STATE)" [ "$(echo "$STATE" | field seq)" -gt 0 ]

# Binding requests: the exact bytes, built independently by the vector generator.
until_true 60 test -s "$WORK/bind.log"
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
iperf_up "$B" 10.99.0.1 "$WORK/iperf.pid"
check "offloads refused: TUN plain ($(cmd offload))" [ "$(cmd offload | field vnet)" = 0 ]
check "offloads refused: TCP transfer A->B" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M --logfile "$WORK/tcp3.log"
check "offloads refused: TCP transfer B->A" ip netns exec "$A" iperf3 -c 10.99.0.1 -n 4M -R --logfile "$WORK/tcp4.log"
kill "$(cat "$WORK/iperf.pid")" 2>/dev/null
check "offloads refused: the edge decoded every frame" grep -q 'rxBad=0 ' <<<"$(edge_stats)"
cmd quit >/dev/null
wait "$DRV_PID"
DRV_PID=""
if [ "$FAILS" != 0 ]; then
  echo "--- driver stderr"; tail -20 "$WORK/drv.err"
  echo "--- edge stderr"; tail -3 "$WORK/edge.err"
fi
exit "$FAILS"
