#!/bin/bash
# The real agent under a descriptor limit of 160, in network namespaces. One heartbeat asks for
# 127 tunnels (within the table's bound of 128) and then an overlay route: the agent takes only
# the tunnels its descriptors leave room for, refuses the rest with a message, and goes on
# serving: the local API and the shell answer, heartbeats go through and the route is applied,
# as is the route of the next heartbeat. Then a moment without any descriptor to spare (the
# soft limit lowered under the agent for a while): once it is over the listeners answer, the
# heartbeats go through again and the TUN is still there with its routes, never taken down.
#   namespace A: the agent; veth 192.168.77.1, default route via .2
#   namespace B: the fake cloud platform on 192.168.77.3:8443
# Usage: fd_limit_test.sh BINDIR AGENT TUNNEL_TEST_DIR   (root; cleans up after itself)
set -u
BIN=$1
AGENT=$(realpath "$2")
source "$3/veth_pair.sh"
A=cea_fdA_$$
B=cea_fdB_$$
WORK=$(mktemp -d)
MSGS=$WORK/conf/Corvane/cvc/messages.txt
CLOUD=192.168.77.3
TEP=100.64.0.2
LIMIT=160

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/../lib/session.sh"
trap 'session_down "$A" "$B"' EXIT
inA() { ip netns exec "$A" "$@"; }
admin() { ip netns exec "$B" curl -s -X "$1" ${3:+--data "$3"} "$ADMIN$2"; }
count() { admin GET "/admin/requests?path=$1" | jq length; }
api() { inA curl -s -m 10 "http://127.0.0.1:9091/oper/query/$1"; }
has_msg() { grep -qF "$1" "$MSGS"; }
fds() { ls "/proc/$AGENT_PID/fd" | wc -l; }
route_on_tun() { inA ip route show "$1" | grep -q ' dev utun'; }
shell_answers() {
  [ "$(inA "$BIN/cea_shell_client" -t 5 PingHandler.PingExecute Name=x 2>/dev/null | jq -r .Message)" = "CEA acknowledged" ]
}
beats_and_connected() {  # beats_and_connected N: the cloud heard more than N heartbeats, the agent says Connected
  [ "$(count /ceasvc/heartbeat)" -gt "$1" ] &&
    [ "$(api status | jq -r '"\(.heartbeatok) \(.connectivityState)"')" = "true Connected" ]
}
report() {
  echo "--- agent (warnings and errors)"; grep -E 'level=(error|warning)' "$WORK/agent.out" | tail -30
  echo "--- agent (end)"; tail -n 20 "$WORK/agent.out"
  echo "--- messages"; tail -n 20 "$MSGS"
}

veth_pair_up "$A" "$B" $$ || exit 1
cloud_up "$B" "$BIN/../bin" --listen $CLOUD --port 8443 --callback https://localhost:9092/auth/lidp/authuser \
  --tep-ip $TEP || exit 1

agent_start "$A" "https://$CLOUD:8443" prlimit --nofile=$LIMIT:$LIMIT || exit 1

# 127 tunnels, then the overlay route through the first.
CONFIG=$(python3 -c '
import json
t = [{"TUNNEL": {"tunnelId": i, "remotevtep": "10.200.%d.%d" % (i // 250, i % 250 + 1)}} for i in range(1, 128)]
t.append({"OVERLAY": {"routes": [{"address": "10.99.0.0/24", "tunnelId": 1}]}})
print(json.dumps({"config": t}))')
admin POST /admin/heartbeat "$CONFIG" >/dev/null
inA curl -sk -m 60 -o /dev/null -A "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36" -L \
  http://localhost:9091/login
check "session attached" until_true 60 has_msg "Device attach successful"
[ "$FAILS" = 0 ] || { report; exit 1; }

BOUND=$(sed -n "s/.*Descriptor limit $LIMIT: the agent holds at most \([0-9]*\) tunnels.*/\1/p" "$WORK/agent.out" | head -1)
check "tunnel bound taken from the limit, under the 127 asked for" eval '[ "${BOUND:-0}" -ge 32 ] && [ "$BOUND" -lt 127 ]'
check "tunnels beyond what the descriptors leave refused with a message" until_true 60 \
  has_msg "Tunnel $((BOUND + 1)) refused: the agent holds at most $BOUND tunnels under its descriptor limit of $LIMIT"
check "a real local API request answered: the tunnels the agent holds" \
  until_true 60 eval '[ "$(api tunnels | jq length)" = $BOUND ]'
check "the overlay route after the tunnels applied" until_true 60 route_on_tun 10.99.0.0/24
echo "NOTE: with $BOUND tunnels under a limit of $LIMIT: $(fds) descriptors open"
check "a quarter of the descriptors still free" [ "$(fds)" -le $((LIMIT * 3 / 4)) ]
check "the shell answers" until_true 60 shell_answers
BEATS=$(count /ceasvc/heartbeat)
admin POST /admin/heartbeat '{"config":[{"OVERLAY":{"routes":[{"address":"10.98.0.0/24","tunnelId":2}]}}]}' >/dev/null
check "the next heartbeat goes through, Connected" until_true 60 beats_and_connected "$BEATS"
check "and its overlay route is applied" until_true 60 route_on_tun 10.98.0.0/24

# --- a moment without a descriptor to spare: every new one fails for a while
TUNLINK=$(inA ip -o link show | grep -o '^[0-9]*: utun[0-9]*')
check "soft limit lowered under the agent" prlimit --pid "$AGENT_PID" --nofile=3:$LIMIT
sleep 12  # two checks of the TUN by the IP watcher, a heartbeat or two
check "soft limit raised again" prlimit --pid "$AGENT_PID" --nofile=$LIMIT:$LIMIT
check "after it: the local API answers" until_true 60 eval '[ "$(api tunnels | jq length)" = $BOUND ]'
check "after it: the shell answers" until_true 60 shell_answers
BEATS=$(count /ceasvc/heartbeat)
check "after it: heartbeats go through, Connected" until_true 60 beats_and_connected "$BEATS"
check "after it: the TUN is there with its address and routes" \
  until_true 60 eval 'inA ip -o addr show | grep -q "inet $TEP/" && route_on_tun 10.99.0.0/24 && route_on_tun 10.98.0.0/24'
check "and it is the same interface: never taken down" [ "$(inA ip -o link show | grep -o '^[0-9]*: utun[0-9]*')" = "$TUNLINK" ]

agent_ends_on_term

[ "$FAILS" = 0 ] || report
exit "$FAILS"
