# Sourced by the namespace tests and benchmarks: the test keys, two network namespaces joined
# by a veth pair, the test edge and an iperf3 server in a namespace.
#   A: veth 192.168.77.1/24, default route via .2    B: veth 192.168.77.2 and .3 (binding server)
# The waits below poll with until_true.
source "$(dirname "${BASH_SOURCE[0]}")/../lib/checks.sh"

# The agent's egress keys (the edge decrypts with them) and ingress keys (the edge encrypts).
ENCR_E=2b7e151628aed2a6abf7158809cf4f3c
AUTH_E=0102030405060708090a0b0c0d0e0f1011121314
ENCR_I=000102030405060708090a0b0c0d0e0f
AUTH_I=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3

# veth_pair_up NS_A NS_B SUFFIX: creates both namespaces and joins them (veth va_SUFFIX in A,
# vb_SUFFIX in B). Returns non-zero when the namespaces cannot be made.
veth_pair_up() {
  local a=$1 b=$2 va=va_$3 vb=vb_$3 n
  ip netns add "$a" && ip netns add "$b" || return 1
  ip link add "$va" type veth peer name "$vb"
  ip link set "$va" netns "$a"
  ip link set "$vb" netns "$b"
  ip -n "$a" addr add 192.168.77.1/24 dev "$va"
  ip -n "$b" addr add 192.168.77.2/24 dev "$vb"
  ip -n "$b" addr add 192.168.77.3/24 dev "$vb"
  for n in "$a" "$b"; do ip -n "$n" link set lo up; done
  ip -n "$a" link set "$va" up
  ip -n "$b" link set "$vb" up
  ip -n "$a" route add default via 192.168.77.2
}

# edge_up NS BINDIR PEER KA_MS [EDGE ARGS...]: the test edge (BINDIR/cea_test_edge) in NS, its pid
# in EDGE_PID, with the keys above and keepalives every KA_MS ms; once its TUN edge0 is there it
# gets 10.99.0.1/24 and a route back to the agent's TUN address PEER. Its output goes where the
# caller's does (redirect the call). Non-zero when the TUN does not come within a minute.
edge_up() {
  local ns=$1 bin=$2 peer=$3 ka=$4
  shift 4
  ip netns exec "$ns" "$bin/cea_test_edge" --tun edge0 --rx-encr $ENCR_E --rx-auth $AUTH_E \
    --tx-encr $ENCR_I --tx-auth $AUTH_I --spi 1 --ka-ms "$ka" "$@" &
  EDGE_PID=$!
  until_true 60 ip -n "$ns" link show edge0 >/dev/null 2>&1
  ip -n "$ns" addr add 10.99.0.1/24 dev edge0 &&
    ip -n "$ns" link set edge0 up &&
    ip -n "$ns" route add "$peer/32" dev edge0
}

# iperf_up NS ADDRESS PIDFILE: an iperf3 server in NS on ADDRESS, daemonised with its pid in
# PIDFILE; returns once that server listens (iperf3 -D returns before it does), non-zero when
# it does not within a minute.
iperf_listening() {  # iperf_listening NS PIDFILE: the server of PIDFILE listens on 5201
  [ -s "$2" ] && ip netns exec "$1" ss -ltnpH "sport = :5201" | grep -q "pid=$(tr -d '\0 \n' <"$2"),"
}
iperf_up() {
  local ns=$1 addr=$2 pidfile=$3
  rm -f "$pidfile"
  ip netns exec "$ns" iperf3 -s -D -B "$addr" --pidfile "$pidfile" >/dev/null 2>&1 || return 1
  until_true 60 iperf_listening "$ns" "$pidfile"
}
