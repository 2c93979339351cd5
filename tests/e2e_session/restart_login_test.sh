#!/bin/bash
# The restart login of the real agent: how it was stopped (SIGTERM or SIGKILL), how long ago,
# whether the user had logged out and how long the system has been up decide whether the
# next start opens the login page, opens the cloud's logout page, or does nothing.
# The agent runs in its own network namespace, its uptime set through a time namespace, with
# a recording browser launcher. Usage: restart_login_test.sh AGENT     (root)
set -u
AGENT=$1
NS=cea_rl_$$
WORK=$(mktemp -d)
CONF=$WORK/conf
PROPS=$CONF/Corvane/cvc/config.properties
BASE=https://cloud.test:8443
AGENT_PID=""
FAILS=0

cleanup() {
  [ -n "$AGENT_PID" ] && kill -KILL "$AGENT_PID" 2>/dev/null
  wait 2>/dev/null
  netns_down "$NS"
  rm -rf "$WORK"
}
source "$(dirname "$0")/../lib/checks.sh"
trap cleanup EXIT

# The uptime the agent sees is set through a time namespace.
unshare --time --boottime 0 true 2>/dev/null || { echo "SKIP: no time namespaces"; exit 77; }
ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up

# The browser launcher: records its arguments, one launch a line.
cat > "$WORK/launcher" <<EOF
#!/bin/sh
echo "\$*" >> "$WORK/launches"
EOF
chmod 755 "$WORK/launcher"

UP=$(cut -d. -f1 /proc/uptime)
# start_agent UPTIME: starts the agent as if the system had been up UPTIME seconds.
start_agent() {
  : > "$WORK/agent.out"
  CEA_CONF_BASE_DIR=$CONF CEA_MOCK_PFM=linux CEA_BROWSER_LAUNCHER=$WORK/launcher \
    ip netns exec "$NS" unshare --time --boottime $(($1 - UP)) "$AGENT" -cCPBaseUrl "$BASE" \
    > "$WORK/agent.out" 2>&1 &
  AGENT_PID=$!
  until_true 60 grep -qE "Do nothing|attempt relogin" "$WORK/agent.out" 2>/dev/null && return 0
  echo "agent did not reach its restart decision:"
  tail -20 "$WORK/agent.out"
  return 1
}
# stop_agent SIGNAL: stops it and reports its exit status.
stop_agent() {
  kill -"$1" "$AGENT_PID"
  wait "$AGENT_PID"
  local rc=$?
  AGENT_PID=""
  return $rc
}
prop() { sed -n "s/^$1=//p" "$PROPS" 2>/dev/null; }
set_prop() {  # the agent is stopped while this runs
  grep -v "^$1=" "$PROPS" > "$WORK/p" 2>/dev/null
  echo "$1=$2" >> "$WORK/p"
  sort -o "$PROPS" "$WORK/p"
}
wait_launch() {  # the launcher's first line, within a minute
  until_true 60 test -s "$WORK/launches"
  head -1 "$WORK/launches" 2>/dev/null
}

# The age is counted from when the stop time is written, so the case under ten minutes keeps
# more than the minute the agent's start may take on a busy machine.
# name | userLoggedOut | stop signal | seconds since the stop | uptime at restart | launch wanted | signalHdlrTime kept
CASES="
sigterm-restart-at-once|0|TERM|0|60|$BASE/ceasvc/idp/login|no
sigterm-restart-after-601s|0|TERM|601|60|$BASE/connect/logout|no
sigterm-restart-after-520s|0|TERM|520|60|$BASE/ceasvc/idp/login|no
sigkill-mid-session|0|KILL|0|60|$BASE/ceasvc/idp/login|no
system-up-ten-minutes|0|TERM|0|700|-|yes
user-had-logged-out|1|TERM|0|60|-|yes
"
while IFS='|' read -r name loggedOut sig age uptime want kept; do
  [ -z "$name" ] && continue
  rm -rf "$CONF" "$WORK/launches"
  mkdir -p "$(dirname "$PROPS")"
  echo "userLoggedOut=$loggedOut" > "$PROPS"
  ok=1
  start_agent 100000 || ok=0
  stop_agent "$sig"
  rc=$?
  if [ "$sig" = TERM ]; then
    [ "$rc" = 0 ] || { echo "  $name: exit status $rc after SIGTERM"; ok=0; }
    stored=$(prop signalHdlrTime)
    [ -n "$stored" ] || { echo "  $name: no signalHdlrTime after SIGTERM"; ok=0; }
    [ "$age" != 0 ] && set_prop signalHdlrTime $(($(date +%s) - age))
  else
    [ -z "$(prop signalHdlrTime)" ] || { echo "  $name: signalHdlrTime after SIGKILL"; ok=0; }
  fi
  rm -f "$WORK/launches"
  start_agent "$uptime" || ok=0
  if [ "$want" = - ]; then
    sleep 1
    [ ! -s "$WORK/launches" ] || { echo "  $name: unexpected launch: $(cat "$WORK/launches")"; ok=0; }
  else
    got=$(wait_launch)
    [ "$got" = "$want" ] || { echo "  $name: launched '$got', want '$want'"; ok=0; }
  fi
  if [ "$kept" = yes ]; then
    [ -n "$(prop signalHdlrTime)" ] || { echo "  $name: signalHdlrTime removed"; ok=0; }
  else
    # The forced logout removes it only once its self-call has been answered.
    until_true 60 eval '[ -z "$(prop signalHdlrTime)" ]' || { echo "  $name: signalHdlrTime kept"; ok=0; }
  fi
  stop_agent KILL 2>/dev/null
  if [ $ok = 1 ]; then echo "PASS $name"; else echo "FAIL $name"; FAILS=$((FAILS + 1)); fi
done <<< "$CASES"

[ $FAILS = 0 ] && echo "all passed" || echo "$FAILS failed"
exit $((FAILS > 0))
