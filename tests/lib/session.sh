# Sourced by the tests that run the real agent against the fake cloud program in network
# namespaces, and by the session benchmark (after checks.sh): the agent's environment without
# geolocation, the fake cloud's start, the wait for the agent's local service.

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
