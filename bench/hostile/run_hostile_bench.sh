#!/bin/bash
# Hostile-cloud benchmark (root): the real agent in a session with the fake cloud, under a
# descriptor limit, gets configurations of 1,000 / 10,000 / 100,000 routes and the largest
# tunnel count allowed, each sent twice and then withdrawn (hostile_cloud_bench.py reports
# time to apply, log bytes, peak and settled memory, threads and descriptors).
# Targets: settled RSS within 10 MB of the idle session; under 1 MB of log per configuration;
# no crash under a descriptor limit of 256.
# Usage: bench/hostile/run_hostile_bench.sh BUILD_DIR [TUNNELS] [NOFILE] [ROUTES]
set -u
BUILD=$1
TUNNELS=${2:-128}  # the most tunnels the agent holds with a socket of their own
NOFILE=${3:-256}
ROUTES=${4:-1000,10000,100000}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
A=cea-h21-bA$$
B=cea-h21-bB$$
WORK=$(mktemp -d /tmp/cea-h21-bench-XXXXXX)
PIDS=()

source "$SRC/tests/lib/checks.sh"
source "$SRC/tests/lib/session.sh"
trap 'session_down "$A" "$B"' EXIT
trap 'exit 1' TERM INT

source "$SRC/tests/tunnel_netns/veth_pair.sh"
veth_pair_up "$A" "$B" "hc$$" || exit 1
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), tunnels: $TUNNELS, descriptor limit: $NOFILE"

ip netns exec "$B" ip addr add 192.168.77.4/24 dev "vb_hc$$"
cloud_up "$B" "$BUILD/bin" --listen 192.168.77.4 --port 8443 --ip 192.168.77.4 --admin-port 8181 --node-id 70000 \
  --tep-ip 172.16.50.1 --tls-servers 192.168.77.3 || exit 1
PIDS+=($CLOUD_PID)
ip netns exec "$B" curl -s -X POST --data '{"token":"bench-token"}' http://127.0.0.1:8181/admin/session >/dev/null

# Soft and hard limit both, so the agent cannot raise it. AGENT_ENV (NAME=value ...) goes to
# the agent's environment, e.g. allocator settings to compare; AGENT_WRAP runs the agent under
# a tool (e.g. "heaptrack -o /tmp/agent").
env ${AGENT_ENV:-} CEA_CONF_BASE_DIR=$WORK/conf CEA_EXTRA_CA_FILE=$WORK/ca.pem CEA_MOCK_PFM=linux "${NO_GEO[@]}" \
  ip netns exec "$A" prlimit --nofile="$NOFILE:$NOFILE" \
  ${AGENT_WRAP:-} "$BUILD/bin/corvane-endpoint-agent" -cCPBaseUrl https://192.168.77.4:8443 > "$WORK/agent.out" 2>&1 &
AGENT=$!
PIDS+=($AGENT)
agent_serving "$A" "$WORK/agent.out" || exit 1
# Under AGENT_WRAP the agent is the wrapper's child: that is the process measured.
if [ -n "${AGENT_WRAP:-}" ]; then
  CHILD=$(pgrep -n -P "$AGENT" -f corvane-endpoint-agent) && AGENT=$CHILD && PIDS+=("$AGENT")
fi
callback_login "$A" bench-token
sleep 12  # a heartbeat or two in the idle session
# In the background, so that a signal to this script ends it and its clean-up runs at once.
ip netns exec "$B" python3 "$SRC/bench/hostile/hostile_cloud_bench.py" --pid "$AGENT" --agent-ns "$A" \
  --admin http://127.0.0.1:8181 --log-dir "$WORK/conf/Corvane/cvc/log" --routes "$ROUTES" --tunnels "$TUNNELS" &
TOOL=$!
PIDS+=($TOOL)
wait $TOOL
STATUS=$?
if kill -0 "$AGENT" 2>/dev/null; then echo "agent alive at the end"; else echo "agent ENDED"; tail -20 "$WORK/agent.out"; fi
echo "user messages: $(wc -l < "$WORK/conf/Corvane/cvc/messages.txt") lines"
[ -n "${KEEP_AGENT_OUT:-}" ] && cp "$WORK/agent.out" "$KEEP_AGENT_OUT"
# HOLD=seconds keeps the agent running for a look (gdb, pmap) before the clean-up.
[ -n "${HOLD:-}" ] && echo "holding agent $AGENT for $HOLD s" && sleep "$HOLD"
exit $STATUS
