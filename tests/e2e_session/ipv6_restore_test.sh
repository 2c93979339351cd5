#!/bin/bash
# IPv6 on the default interface, which the real agent switches off at its first registration,
# comes back on when the agent stops: at the stop on SIGTERM, and at the next start after the
# agent was killed. An interface whose IPv6 was off before the agent stays off.
#   namespace A: the agent; veth va_PID 192.168.77.1, default route via .2 (its default interface)
#   namespace B: the fake cloud platform on 192.168.77.3:8443
# Usage: ipv6_restore_test.sh BINDIR AGENT TUNNEL_TEST_DIR   (root; cleans up after itself)
set -u
BIN=$1
AGENT=$(realpath "$2")
source "$3/veth_pair.sh"
A=cea_v6A_$$
B=cea_v6B_$$
WORK=$(mktemp -d)
APPDIR=$WORK/conf/Corvane/cvc
RECORD=$APPDIR/ipv6-off
TOKEN=tok-v6

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/../lib/session.sh"
trap 'session_down "$A" "$B"' EXIT
v6off() { ip netns exec "$A" cat "/proc/sys/net/ipv6/conf/va_$$/disable_ipv6"; }
set_v6off() { ip netns exec "$A" sh -c "echo $1 > /proc/sys/net/ipv6/conf/va_$$/disable_ipv6"; }
start_agent() {  # no restart login: the sessions here start from the test
  echo "userLoggedOut=1" >> "$APPDIR/config.properties"
  env CEA_CONF_BASE_DIR=$WORK/conf CEA_EXTRA_CA_FILE=$WORK/ca.pem CEA_MOCK_PFM=linux "${NO_GEO[@]}" \
    ip netns exec "$A" "$AGENT" -cCPBaseUrl https://192.168.77.3:8443 >> "$WORK/agent.out" 2>&1 &
  AGENT_PID=$!
  agent_serving "$A" "$WORK/agent.out"
}
login() {
  check "$1: session attached" callback_login "$A" "$TOKEN"
  check "$1: IPv6 off on the default interface" until_true 60 eval '[ "$(v6off)" = 1 ]'
}

veth_pair_up "$A" "$B" $$ || exit 1
cloud_up "$B" "$BIN/../bin" --listen 192.168.77.3 --port 8443 --ip 192.168.77.3 --admin-port 8181 \
  --tep-ip 172.16.50.1 || exit 1
ip netns exec "$B" curl -s -X POST --data "{\"token\":\"$TOKEN\"}" http://127.0.0.1:8181/admin/session >/dev/null
mkdir -p "$APPDIR"
[ "$(v6off)" = 0 ] || { echo "IPv6 is off on the new veth already"; exit 1; }

# --- SIGTERM: back on at the stop
start_agent || exit 1
login sigterm
check "sigterm: the interface recorded, mode 0600" \
  eval '[ "$(cat "$RECORD" 2>/dev/null)" = "va_$$" ] && [ "$(stat -c %a "$RECORD")" = 600 ]'
agent_ends_on_term
check "sigterm: IPv6 back on" [ "$(v6off)" = 0 ]
check "sigterm: record removed" [ ! -e "$RECORD" ]

# --- SIGKILL: back on at the next start
start_agent || exit 1
login sigkill
kill -KILL "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null; AGENT_PID=""
check "sigkill: IPv6 still off after the kill" [ "$(v6off)" = 1 ]
start_agent || exit 1
check "sigkill: IPv6 back on at the next start" [ "$(v6off)" = 0 ]
check "sigkill: record removed" [ ! -e "$RECORD" ]
agent_ends_on_term

# --- the administrator's own setting stays
set_v6off 1
start_agent || exit 1
login admin
agent_ends_on_term
check "admin: IPv6 still off after the stop" [ "$(v6off)" = 1 ]

[ "$FAILS" = 0 ] || { echo "--- agent"; grep -iE 'level=(error|warning)|ipv6|v6 ' "$WORK/agent.out" | tail -30; }
exit "$FAILS"
