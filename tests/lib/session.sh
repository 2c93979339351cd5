# Sourced by the tests that run the real agent against the fake cloud program in network
# namespaces, and by the benchmarks that run a session (after checks.sh): the agent's
# environment without geolocation, the fake cloud's start, the wait for the agent's local
# service, a sign-on through the agent's callback, the clean-up.

# The processes of a session that the clean-up ends, each where set.
AGENT_PID="" EDGE_PID="" CLOUD_PID=""

# The geolocation providers refuse at once instead of timing out: env "${NO_GEO[@]}" AGENT...
NO_GEO=(CEA_GEO_PRIMARY_URL=http://127.0.0.1:9 CEA_GEO_ALTERNATE_URL=http://127.0.0.1:9
  CEA_GEO_ECHO_URL=http://127.0.0.1:9)

# cloud_up NS BINDIR [FAKECLOUD ARGS...]: the fake cloud program (BINDIR/fakecloud) in NS, its pid
# in CLOUD_PID, its test CA in $WORK/ca.pem, its output in $WORK/cloud.out. Returns once it is
# ready, with the base URL of its admin service in ADMIN; non-zero, with its output, when it does
# not come up within a minute.
cloud_up() {
  local ns=$1 bin=$2
  shift 2
  ip netns exec "$ns" "$bin/fakecloud" --ca-out "$WORK/ca.pem" "$@" > "$WORK/cloud.out" 2>&1 &
  CLOUD_PID=$!
  until_true 60 grep -q '^READY' "$WORK/cloud.out" || { echo "fake cloud did not start"; cat "$WORK/cloud.out"; return 1; }
  ADMIN=$(sed -n 's/^READY .*admin=\([^ ]*\).*/\1/p' "$WORK/cloud.out")
}

# agent_serving NS LOG: waits until the agent in NS answers on its local port and on its TLS
# callback port (started after it, once its certificate is made: a login's callback must not
# come before); non-zero, with the end of its output LOG, when it does not within a minute.
agent_serving() {
  until_true 60 ip netns exec "$1" curl -s -o /dev/null http://127.0.0.1:9091/oper/query/status &&
    until_true 60 ip netns exec "$1" curl -sk -o /dev/null https://127.0.0.1:9092/debug/pprof/cmdline && return 0
  echo "agent did not start"
  tail -30 "$2"
  return 1
}

# agent_start NS BASE [WRAPPER...]: the agent ($AGENT) in NS against the cloud platform at BASE,
# through WRAPPER when given (prlimit ..., say): its data folder $WORK/conf with the user logged
# out (no restart login), the fake cloud's test CA, a browser launcher that does nothing. Its pid
# in AGENT_PID, its output in $WORK/agent.out; returns as agent_serving does.
agent_start() {
  local ns=$1 base=$2
  shift 2
  mkdir -p "$WORK/conf/Corvane/cvc"
  echo "userLoggedOut=1" > "$WORK/conf/Corvane/cvc/config.properties"
  printf '#!/bin/sh\nexit 0\n' > "$WORK/launcher"
  chmod 755 "$WORK/launcher"
  (exec env CEA_CONF_BASE_DIR="$WORK/conf" CEA_EXTRA_CA_FILE="$WORK/ca.pem" CEA_MOCK_PFM=linux \
    CEA_BROWSER_LAUNCHER="$WORK/launcher" "${NO_GEO[@]}" ip netns exec "$ns" "$@" "$AGENT" -cCPBaseUrl "$base" \
    >> "$WORK/agent.out" 2>&1) &
  AGENT_PID=$!
  agent_serving "$ns" "$WORK/agent.out"
}

# callback_login NS TOKEN: signs the agent in NS on as a browser does ("/login", then the callback
# carrying the session token TOKEN) and waits up to a minute for the attach in the user messages
# under $WORK/conf; non-zero when it does not come.
callback_login() {
  local data
  data=$(python3 -c 'import json,gzip,base64,sys,urllib.parse
d={"id":sys.argv[1],"sessionId":"s","email":"bench@example.com","exp":{"epochSecond":4102444800}}
print(urllib.parse.quote(base64.b64encode(gzip.compress(json.dumps(d).encode())).decode(),safe=""))' "$2")
  # The callback answers a login started through "/login" (a browser is redirected).
  ip netns exec "$1" curl -s -o /dev/null -A "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0" http://127.0.0.1:9091/login
  ip netns exec "$1" curl -s -o /dev/null "http://127.0.0.1:9091/auth/login?name=bench&DATA=$data"
  until_true 60 grep -qF "Device attach successful" "$WORK/conf/Corvane/cvc/messages.txt" 2>/dev/null
}

# session_down NS...: the clean-up: ends the agent, the edge and the fake cloud (AGENT_PID,
# EDGE_PID, CLOUD_PID), the processes listed in PIDS and an iperf3 server left in the background
# ($WORK/iperf.pid), deletes the namespaces and removes $WORK (kept with CEA_TEST_KEEP set).
session_down() {
  local p
  for p in "$AGENT_PID" "$EDGE_PID" "$CLOUD_PID" ${PIDS[@]+"${PIDS[@]}"}; do
    [ -n "$p" ] && kill -KILL "$p" 2>/dev/null
  done
  [ -f "$WORK/iperf.pid" ] && kill "$(cat "$WORK/iperf.pid")" 2>/dev/null
  wait 2>/dev/null
  netns_down "$@"
  if [ -n "${CEA_TEST_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}

# agent_ends_on_term: SIGTERM to the agent (AGENT_PID), checked to end it with status 0.
agent_ends_on_term() {
  kill -TERM "$AGENT_PID"
  wait "$AGENT_PID"
  check "SIGTERM ends the agent with status 0" [ $? = 0 ]
  AGENT_PID=""
}
