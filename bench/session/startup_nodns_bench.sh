#!/bin/bash
# Start-up with no name server answering (root): the agent is started in a network namespace
# whose resolver is a loopback socket that takes queries and never answers, so every host
# lookup of the geolocation providers waits out its time-out; prints the time from the start
# to the first answer of the local API on 9091 (target under 6 s) and how many provider
# chains ran before it, over RUNS starts.
# Usage: bench/session/startup_nodns_bench.sh BUILD_DIR [RUNS]
set -u
BUILD=$1
RUNS=${2:-3}
AGENT=$(realpath "$BUILD/bin/corvane-endpoint-agent")
NS=cea-nodns-$$
WORK=$(mktemp -d /tmp/cea-nodns-bench-XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  netns_down "$NS"
  rm -rf "/etc/netns/$NS"
  [ -n "${CEA_BENCH_KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
source "$(dirname "$0")/../../tests/lib/checks.sh"
trap cleanup EXIT

ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up
# ip netns exec gives the namespace's processes this resolver configuration.
mkdir -p "/etc/netns/$NS"
echo "nameserver 127.0.0.1" > "/etc/netns/$NS/resolv.conf"
ip netns exec "$NS" python3 -c '
import socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 53))
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(("127.0.0.1", 53)); t.listen(64)
print("ready", flush=True)
while True:
    u.recvfrom(4096)   # taken, never answered
' > "$WORK/dns.out" 2>&1 &
PIDS+=($!)
until_true 30 grep -q ready "$WORK/dns.out"

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
times=()
for run in $(seq "$RUNS"); do
  conf=$WORK/conf$run
  mkdir -p "$conf"
  t0=$(date +%s.%N)
  ip netns exec "$NS" env CEA_CONF_BASE_DIR="$conf" CEA_MOCK_PFM=linux "$AGENT" > "$WORK/agent$run.out" 2>&1 &
  pid=$!
  t1=""
  for _ in $(seq 600); do
    if ip netns exec "$NS" curl -s -o /dev/null -m 1 http://127.0.0.1:9091/oper/query/status; then
      t1=$(date +%s.%N)
      break
    fi
    sleep 0.05
  done
  chains=$(grep -c "Couldn't get publicIP/GeoLocation" "$WORK/agent$run.out")
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -z "$t1" ]; then
    echo "run $run: 9091 did not answer within 30 s"
    tail -5 "$WORK/agent$run.out"
    exit 1
  fi
  s=$(echo "$t1 - $t0" | bc -l)
  printf 'run %d: 9091 answered after %.2f s; provider chains that failed before it: %s\n' "$run" "$s" "$chains"
  times+=("$s")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "9091 first answer: min %.2f s, median %.2f s, max %.2f s over %d starts\n", a[1], a[int((NR+1)/2)], a[NR], NR}'
