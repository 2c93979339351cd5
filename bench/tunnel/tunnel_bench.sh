#!/bin/bash
# Tunnel throughput: iperf3 TCP (one stream, SECONDS each, both directions) through the agent's
# data plane and the test edge between two network namespaces, with encryption on and off,
# and 64-byte UDP packets per second through it (several flows at once, see udp64); then the
# same TCP and 64-byte runs through wireguard-go between the same namespaces as the reference.
# The whole set runs RUNS times (default 3); each figure is printed with every run's value and
# their median, and so are the ratios to wireguard-go, the CPU seconds per gigabit carried on
# namespace A's side (the data plane; wireguard-go's process there) and the reordering that
# TCP saw at the receiver (segments queued out of order), that the edge saw on the wire
# (frames below the highest sequence number already received) and that the 64-byte flows saw
# at their receiver.
# Usage (root): bench/tunnel/tunnel_bench.sh BUILD_DIR/tests [SECONDS] [RUNS]
# BENCH_ONLY=udp64 runs only the 64-byte runs (encrypted data plane, then wireguard-go), and
# BENCH_NO_WG=1 leaves wireguard-go out, for quick comparisons of two builds.
set -u
ONLY=${BENCH_ONLY:-}
NO_WG=${BENCH_NO_WG:-0}
if [ -n "$ONLY" ] && [ "$ONLY" != udp64 ]; then
  echo "tunnel_bench: BENCH_ONLY takes only udp64" >&2
  exit 1
fi
BIN=$1
SECS=${2:-10}
RUNS=${3:-3}
A=cea_bnA_$$
B=cea_bnB_$$

# What the benchmark runs, with the Debian package each comes in.
missing=()
for need in iperf3:iperf3 wg:wireguard-tools wireguard-go:wireguard-go python3:python3; do
  command -v "${need%%:*}" >/dev/null 2>&1 || missing+=("${need%%:*} (package ${need##*:})")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "tunnel_bench: missing: ${missing[*]}" >&2
  echo "tunnel_bench: install them with: scripts/install-deps.sh bench" >&2
  exit 1
fi
for f in cea_test_edge cea_tunnel_driver ../bench/cea_udp_flood; do
  if [ ! -x "$BIN/$f" ]; then
    echo "tunnel_bench: $BIN/$f not found; build the tests and benchmarks first" >&2
    exit 1
  fi
done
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

# Reads iperf3's JSON: received Gbit/s of a TCP run; "n/a" when the run left no usable report.
gbits() {
  python3 - "$1" <<'PY'
import json, sys
try:
    print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception:
    print("n/a")
PY
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU seconds per gigabit carried: cpu_per_gbit TICKS_BEFORE TICKS_AFTER GBIT_PER_S
cpu_per_gbit() {
  python3 - "$1" "$2" "$3" "$SECS" <<'PY'
import os, sys
try:
    t = (int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf("SC_CLK_TCK")
    g = float(sys.argv[3]) * float(sys.argv[4])
    print("%.2f" % (t / g) if g else "n/a")
except Exception:
    print("n/a")
PY
}
# TCP segments that the receiver of namespace NS queued out of order so far.
ofo() { ip netns exec "$1" awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["TCPOFOQueue"] }' /proc/net/netstat; }

tcp_pair() {  # tcp_pair SERVER_NS SERVER_IP CLIENT_NS LABEL PID -> up down cpuUp cpuDown ofoUp ofoDown
  local t0 t1 t2 t3 o0 o1 o2 o3 up down
  ip netns exec "$1" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  sleep 0.5
  t0=$(cpu_ticks "$5") o0=$(ofo "$1")
  ip netns exec "$3" iperf3 -c "$2" -t "$SECS" -J > "$WORK/$4.up.json" 2>/dev/null
  t1=$(cpu_ticks "$5") o1=$(ofo "$1")
  ip netns exec "$1" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  sleep 0.5
  t2=$(cpu_ticks "$5") o2=$(ofo "$3")
  ip netns exec "$3" iperf3 -c "$2" -t "$SECS" -R -J > "$WORK/$4.down.json" 2>/dev/null
  t3=$(cpu_ticks "$5") o3=$(ofo "$3")
  up=$(gbits "$WORK/$4.up.json")
  down=$(gbits "$WORK/$4.down.json")
  echo "$up $down $(cpu_per_gbit "$t0" "$t1" "$up") $(cpu_per_gbit "$t2" "$t3" "$down") $((o1 - o0)) $((o3 - o2))"
}
# The 64-byte runs send UDP_SENDERS (default 4) flows at once with cea_udp_flood (one thread
# per flow, each to its own server address BASE.FIRST, BASE.FIRST+1, ...; one iperf3 is a
# single thread that sends only a few hundred thousand datagrams a second, and its start-up
# exchange is lost once other senders fill the tunnel). Each flow has its own address pair,
# so a data plane that reads flows on several cores may spread them; the receiver counts
# the datagrams that arrived behind a later one of their flow. The flows send UDP_RATE
# datagrams a second in all (default 600000, above the 400000 the tunnel should carry):
# unpaced senders would take the cores the tunnel needs.
UDP_SENDERS=${UDP_SENDERS:-4}
UDP_RATE=${UDP_RATE:-600000}
FLOOD=$BIN/../bench/cea_udp_flood
udp_addrs() {  # udp_addrs NS DEV BASE FIRST: gives DEV in NS the addresses after BASE.FIRST
  local k
  for k in $(seq $(($4 + 1)) $(($4 + UDP_SENDERS - 1))); do ip -n "$1" addr add "$3.$k/32" dev "$2"; done
}
udp64() {  # udp64 SERVER_NS BASE FIRST CLIENT_NS LABEL -> sent/s received/s reordered
  local k to=() rx
  ip netns exec "$1" "$FLOOD" recv 5301 6 > "$WORK/$5.rx" &
  rx=$!
  sleep 0.5
  for k in $(seq "$UDP_SENDERS"); do to+=("$2.$(($3 + k - 1)):5301"); done
  ip netns exec "$4" "$FLOOD" send 5 64 "$UDP_RATE" "${to[@]}" > "$WORK/$5.tx"
  wait "$rx"
  python3 - "$WORK/$5.tx" "$WORK/$5.rx" <<'PY'
import sys
try:
    sent, secs = open(sys.argv[1]).read().split()
    rx, reord, _ = open(sys.argv[2]).read().split()
    print("%d %d %s" % (int(sent) / float(secs), int(rx) / float(secs), reord))
except Exception:
    print("n/a n/a n/a")
PY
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
  udp_addrs "$B" edge0 10.99.0 1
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
edge_reorder() { tail -1 "$WORK/edge.err" 2>/dev/null | sed -n 's/.*rxReorder=\([0-9]*\).*/\1/p'; }

start_wireguard() {
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  for n in A B; do (umask 077; wg genkey > "$WORK/$n.key"); wg pubkey < "$WORK/$n.key" > "$WORK/$n.pub"; done
  ip netns exec "$A" wireguard-go wgA >/dev/null 2>&1
  ip netns exec "$B" wireguard-go wgB >/dev/null 2>&1
  ip netns exec "$A" wg set wgA private-key "$WORK/A.key" listen-port 51820 peer "$(cat "$WORK/B.pub")" \
    allowed-ips 10.98.0.0/24 endpoint 192.168.77.2:51820
  ip netns exec "$B" wg set wgB private-key "$WORK/B.key" listen-port 51820 peer "$(cat "$WORK/A.pub")" \
    allowed-ips 10.98.0.1/32 endpoint 192.168.77.1:51820
  ip -n "$A" addr add 10.98.0.1/24 dev wgA && ip -n "$A" link set wgA up
  ip -n "$B" addr add 10.98.0.2/24 dev wgB && ip -n "$B" link set wgB up
  udp_addrs "$B" wgB 10.98.0 2
  ip netns exec "$A" ping -c 1 -W 2 10.98.0.2 >/dev/null || echo "warning: wireguard-go not up" >&2
  WGPID=""
  for p in $(ip netns pids "$A"); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = wireguard-go ] && WGPID=$p; done
}
stop_wireguard() {
  ip -n "$A" link del wgA 2>/dev/null
  ip -n "$B" link del wgB 2>/dev/null
}

# One line per figure and run in $WORK/figures: NAME VALUE
fig() { echo "$1 $2" >> "$WORK/figures"; }

echo "cores: $(nproc); load at start: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs of ${SECS} s per TCP run"
for run in $(seq "$RUNS"); do
  start_dataplane encrypted
  v1=n/a v2=n/a v3=n/a v4=n/a v5=n/a v6=n/a
  [ -z "$ONLY" ] && read -r v1 v2 v3 v4 v5 v6 <<<"$(tcp_pair "$B" 10.99.0.1 "$A" enc "$DRV")"
  read -r s1 s2 s3 <<<"$(udp64 "$B" 10.99.0 1 "$A" enc)"
  r1=$(edge_reorder)
  stop_dataplane
  fig enc_up "$v1"; fig enc_down "$v2"; fig enc_cpu_up "$v3"; fig enc_cpu_down "$v4"
  fig enc_ofo_up "$v5"; fig enc_ofo_down "$v6"; fig enc_wire_reorder "${r1:-n/a}"
  fig enc_pps_sent "$s1"; fig enc_pps_rx "$s2"; fig enc_pps_reorder "$s3"
  echo "run $run: data plane, encrypted: A->B $v1 Gbit/s, B->A $v2 Gbit/s; CPU s/Gbit $v3 / $v4;" \
    "TCP out-of-order $v5 / $v6; frames out of order on the wire $r1; 64-byte UDP $s2 received/s of $s1 sent/s ($UDP_SENDERS flows, $s3 out of flow order)"

  if [ -z "$ONLY" ]; then
    start_dataplane clear
    echo "encr-off 1" >&3
    read -r c1 c2 c3 c4 c5 c6 <<<"$(tcp_pair "$B" 10.99.0.1 "$A" clr "$DRV")"
    stop_dataplane
    fig clr_up "$c1"; fig clr_down "$c2"; fig clr_cpu_up "$c3"; fig clr_cpu_down "$c4"
    echo "run $run: data plane, clear: A->B $c1 Gbit/s, B->A $c2 Gbit/s; CPU s/Gbit $c3 / $c4"
  fi

  [ "$NO_WG" = 1 ] && continue
  start_wireguard
  w1=n/a w2=n/a w3=n/a w4=n/a w5=n/a w6=n/a
  [ -z "$ONLY" ] && read -r w1 w2 w3 w4 w5 w6 <<<"$(tcp_pair "$B" 10.98.0.2 "$A" wg "$WGPID")"
  read -r x1 x2 x3 <<<"$(udp64 "$B" 10.98.0 2 "$A" wg)"
  stop_wireguard
  fig wg_up "$w1"; fig wg_down "$w2"; fig wg_cpu_up "$w3"; fig wg_cpu_down "$w4"
  fig wg_ofo_up "$w5"; fig wg_ofo_down "$w6"; fig wg_pps_sent "$x1"; fig wg_pps_rx "$x2"; fig wg_pps_reorder "$x3"
  echo "run $run: wireguard-go: A->B $w1 Gbit/s, B->A $w2 Gbit/s; CPU s/Gbit $w3 / $w4;" \
    "TCP out-of-order $w5 / $w6; 64-byte UDP $x2 received/s of $x1 sent/s ($x3 out of flow order)"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

partial=0
{ [ -n "$ONLY" ] || [ "$NO_WG" = 1 ]; } && partial=1
python3 - "$WORK/figures" "$partial" <<'PY'
import statistics, sys
# A partial run (BENCH_ONLY, BENCH_NO_WG) leaves out the figures it did not measure.
partial = sys.argv[2] == "1"
runs = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    runs.setdefault(k, []).append(v)

def nums(k):
    out = []
    for v in runs.get(k, []):
        try:
            out.append(float(v))
        except ValueError:
            pass
    return out

def fmt(x, unit):
    return ("%.0f" % x) if unit == "/s" or unit == "" else ("%.2f" % x)

def line(title, k, unit):
    vals = runs.get(k, [])
    ns = nums(k)
    if partial and not ns:
        return
    med = fmt(statistics.median(ns), unit) if ns else "n/a"
    shown = " ".join(fmt(float(v), unit) if v not in ("n/a", "") else "n/a" for v in vals)
    print("%-52s %s   median %s %s" % (title, shown, med, unit))

def ratio(title, a, b):
    xs, ys = runs.get(a, []), runs.get(b, [])
    rs = []
    for x, y in zip(xs, ys):
        try:
            rs.append(float(x) / float(y))
        except (ValueError, ZeroDivisionError):
            rs.append(None)
    ok = [r for r in rs if r is not None]
    if partial and not ok:
        return
    shown = " ".join("%.2f" % r if r is not None else "n/a" for r in rs)
    print("%-52s %s   median %s" % (title, shown, "%.2f" % statistics.median(ok) if ok else "n/a"))

print("\nfigure (each run, then the median of the runs)")
line("data plane encrypted TCP A->B", "enc_up", "Gbit/s")
line("data plane encrypted TCP B->A", "enc_down", "Gbit/s")
line("data plane encrypted CPU s/Gbit A->B", "enc_cpu_up", "s/Gbit")
line("data plane encrypted CPU s/Gbit B->A", "enc_cpu_down", "s/Gbit")
line("data plane encrypted TCP out-of-order A->B", "enc_ofo_up", "")
line("data plane encrypted TCP out-of-order B->A", "enc_ofo_down", "")
line("data plane encrypted frames out of order (edge)", "enc_wire_reorder", "")
line("data plane encrypted 64-byte UDP sent", "enc_pps_sent", "/s")
line("data plane encrypted 64-byte UDP received", "enc_pps_rx", "/s")
line("data plane encrypted 64-byte UDP out of flow order", "enc_pps_reorder", "")
line("data plane clear TCP A->B", "clr_up", "Gbit/s")
line("data plane clear TCP B->A", "clr_down", "Gbit/s")
line("data plane clear CPU s/Gbit A->B", "clr_cpu_up", "s/Gbit")
line("data plane clear CPU s/Gbit B->A", "clr_cpu_down", "s/Gbit")
line("wireguard-go TCP A->B", "wg_up", "Gbit/s")
line("wireguard-go TCP B->A", "wg_down", "Gbit/s")
line("wireguard-go CPU s/Gbit A->B", "wg_cpu_up", "s/Gbit")
line("wireguard-go CPU s/Gbit B->A", "wg_cpu_down", "s/Gbit")
line("wireguard-go TCP out-of-order A->B", "wg_ofo_up", "")
line("wireguard-go TCP out-of-order B->A", "wg_ofo_down", "")
line("wireguard-go 64-byte UDP sent", "wg_pps_sent", "/s")
line("wireguard-go 64-byte UDP received", "wg_pps_rx", "/s")
line("wireguard-go 64-byte UDP out of flow order", "wg_pps_reorder", "")
ratio("ratio encrypted / wireguard-go A->B", "enc_up", "wg_up")
ratio("ratio encrypted / wireguard-go B->A", "enc_down", "wg_down")
ratio("ratio clear / wireguard-go A->B", "clr_up", "wg_up")
ratio("ratio clear / wireguard-go B->A", "clr_down", "wg_down")
ratio("ratio 64-byte received / wireguard-go", "enc_pps_rx", "wg_pps_rx")
PY
