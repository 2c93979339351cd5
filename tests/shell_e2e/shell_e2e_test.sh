#!/bin/bash
# The diagnostic shell of the real agent, driven by cea_shell_client. Namespace A runs the
# agent (manual TUN 172.16.50.1, binding server 192.168.77.3), namespace B the test edge; a
# veth pair joins them (A: 192.168.77.1, default via .2). The shell programs tunnel 1 to the
# edge with its keys and the route 10.99.0.0/24, then every command is called once or more.
# Usage: shell_e2e_test.sh AGENT BINDIR            (root; cleans up after itself)
set -u
AGENT=$1
BIN=$2
A=cea_shA_$$
B=cea_shB_$$
WORK=$(mktemp -d /tmp/cea-shell-e2e-XXXXXX)
AGENT_PID=""
EDGE_PID=""
FAILS=0

cleanup() {
  [ -n "$AGENT_PID" ] && kill -KILL "$AGENT_PID" 2>/dev/null
  [ -n "$EDGE_PID" ] && kill "$EDGE_PID" 2>/dev/null
  wait 2>/dev/null
  netns_down "$A" "$B"
  rm -rf "/etc/netns/$A" "$WORK"
}
trap cleanup EXIT

eq() {  # eq WANT GOT
  [ "$1" = "$2" ] || { echo "  want: $1"; echo "  got:  $2"; return 1; }
}
C() { ip netns exec "$A" "$BIN/cea_shell_client" -t 5 "$@"; }
# J FILTER METHOD [Field=value...]: one call, one jq filter over its reply.
J() {
  local f=$1
  shift
  C "$@" | jq -r "$f"
}

source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/../tunnel_netns/veth_pair.sh"
veth_pair_up "$A" "$B" $$ || exit 1
# The agent's DNS server, which redirection keeps outside the overlay.
mkdir -p "/etc/netns/$A"
echo "nameserver 192.168.77.53" > "/etc/netns/$A/resolv.conf"

edge_up "$B" "$BIN" 172.16.50.1 300 > "$WORK/edge.out" 2> "$WORK/edge.err"

agent_up() {  # the shell answers and the manual TUN is there
  [ "$(J .Message PingHandler.PingExecute Name=x 2>/dev/null)" = "CEA acknowledged" ] &&
    ip -n "$A" link show utun0 >/dev/null 2>&1
}
start_agent() {  # start_agent N: a fresh agent with its own data folder conf-N
  mkdir -p "$WORK/conf-$1"
  # The geolocation services are unreachable here: refused at once rather than timed out.
  CEA_CONF_BASE_DIR="$WORK/conf-$1" CEA_GEO_PRIMARY_URL=http://127.0.0.1:1 CEA_GEO_ALTERNATE_URL=http://127.0.0.1:1 \
    CEA_GEO_ECHO_URL=http://127.0.0.1:1 ip netns exec "$A" "$AGENT" -utunmanual 1 -utunip 172.16.50.1 \
    -tlsAddr 192.168.77.3 -loglevel 5 -cCPBaseUrl https://192.168.77.9:8443 > "$WORK/agent-$1.out" 2>&1 &
  AGENT_PID=$!
  until_true 60 agent_up && return 0
  echo "agent $1 did not start"; tail -20 "$WORK/agent-$1.out"
  return 1
}
stop_agent() {  # stop_agent: SIGTERM, then the exit status
  kill -TERM "$AGENT_PID"
  wait "$AGENT_PID"
  local st=$?
  AGENT_PID=""
  return $st
}
program_tunnel() {
  C CreateCovxlanTunnelHandler.CreateCovxlanTunnel TunnelInst=1 Oper=1 DstIp=192.168.77.2 DstPort=6080 \
    Encr=true | jq -r .Ok
  C CreateCovxlanKeyHandler.CreateCovxlanKey TunnelInst=1 Oper=1 IsIngress=true KeyId=7 Version=1 \
    EncrAlgorithm=1 EncrKey=$ENCR_I AuthAlgorithm=2 AuthKey=$AUTH_I | jq -r .Ok
  C CreateCovxlanKeyHandler.CreateCovxlanKey TunnelInst=1 Oper=1 IsIngress=false KeyId=8 Version=2 \
    EncrAlgorithm=1 EncrKey=$ENCR_E AuthAlgorithm=2 AuthKey=$AUTH_E | jq -r .Ok
  C CreateCovxlanRouteHandler.CreateCovxlanRoute Oper=1 Cidr=10.99.0.0/24 TunnelIdx=1 | jq -r .Ok
}
routes() { ip -n "$A" route show; }
# golden_ping: the ping call with a name, then without, on a new connection of an agent that
# has so far answered only pings with a name: the client's bytes and the agent's answers as a
# client numbering its types from 65 and the agent write them (Response 65, PingResponse 66,
# the empty record 67).
golden_ping() {
  ip netns exec "$A" python3 - <<'PY'
import socket, sys
N = "50 69 6E 67 48 61 6E 64 6C 65 72 2E 50 69 6E 67 45 78 65 63 75 74 65"
calls = [
    ("2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64"
     " 01 0C 00 01 03 53 65 71 01 06 00 00 00 1C FF 82 01 17 " + N + " 00"
     " 22 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 01 01 01 04 4E 61 6D 65 01 0C 00 00 00"
     " 06 FF 84 01 01 78 00",
     "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64"
     " 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00 1C FF 82 01 17 " + N + " 00"
     " 2D FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02 01 07 4D 65 73 73 61 67 65 01 0C"
     " 00 01 02 4F 6B 01 02 00 00 00 17 FF 84 01 10 43 45 41 20 61 63 6B 6E 6F 77 6C 65 64 67 65 64 01 01 00"),
    ("1E FF 82 01 17 " + N + " 01 01 00 03 FF 84 00",
     "38 FF 82 01 17 " + N + " 01 01 01 18 41 20 6E 61 6D 65 20 6D 75 73 74 20 62 65 20 73 70 65 63 69 66 69 65 64"
     " 00 0A FF 85 03 01 02 FF 86 00 00 00 03 FF 86 00"),
]
s = socket.create_connection(("127.0.0.1", 60000), timeout=5)
for req, rep in calls:
    s.sendall(bytes.fromhex(req))
    want, got = bytes.fromhex(rep), b""
    try:
        while len(got) < len(want):
            d = s.recv(65536)
            if not d:
                break
            got += d
    except socket.timeout:
        pass
    if got != want:
        print("  want:", want.hex(" ").upper())
        print("  got: ", got.hex(" ").upper())
        sys.exit(1)
PY
}

# ---- first agent: every command, then SIGTERM with redirection on ----
start_agent 1 || exit 1
check "listens on the loopback addresses only" \
  eq "127.0.0.1:60000 [::1]:60000" "$(ip netns exec "$A" ss -ltnH 'sport = :60000' | awk '{print $4}' | sort | xargs)"
check "not reachable on the veth address" bash -c "! ip netns exec $A $BIN/cea_shell_client -a 192.168.77.1 PingHandler.PingExecute Name=x 2>/dev/null"
check "ping without a name fails" eq "error: A name must be specified" "$(C PingHandler.PingExecute)"
check "pgi list" eq "75.0.0.110:100 80.0.0.110:200" "$(J '.Pgis[]|"\(.Cidr):\(.Pgi)"' PgiHandler.PgiList Cidr=1.2.3.4/32 | xargs)"
check "version" eq "1.2.0 true" "$(J '"\(.Version) \(.Ok)"' ShowVersionHandler.ShowVersion)"
# The manual TUN makes the agent "Ready" once it is up.
check "status" eq "true https://192.168.77.9:8443 true false utun0 true" \
  "$(J '"\(.State == "PreInitializing" or .State == "Ready") \(.CcpBaseURL) \(.EncrMode) \(.InspectMode) \(.TunIntfName) \(.Ok)"' ShowStatusHandler.ShowStatus)"

check "keepalives every second" eq "true true" \
  "$(C TunnelKeepaliveHandler.TunnelKeepaliveExecute Disable=0 Interval=1 | jq -r .Ok) $(C StunKeepaliveHandler.StunKaExecute Disable=0 Interval=1 | jq -r .Ok)"
check "tunnel, keys and route programmed" eq "true true true true" "$(program_tunnel | xargs)"
check "the same tunnel again is refused" eq false \
  "$(J .Ok CreateCovxlanTunnelHandler.CreateCovxlanTunnel TunnelInst=1 Oper=1 DstIp=192.168.77.2 DstPort=6080)"
check "removing a tunnel that does not exist" eq false \
  "$(J .Ok CreateCovxlanTunnelHandler.CreateCovxlanTunnel TunnelInst=5 Oper=0)"
check "ping through the tunnel" ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.99.0.1 >/dev/null

ka_rx() { J '.TunnelData[0].KaRx' ShowCovxlanTunnelHandler.CovxlanTunnelList TunnelId=0; }
check "keepalives received on tunnel 1" until_true 60 eval '[ "$(ka_rx)" -gt 0 ] 2>/dev/null'
TUN=$(C ShowCovxlanTunnelHandler.CovxlanTunnelList TunnelId=1)
check "tunnel listing" eq "1 1 192.168.77.2 true 1" \
  "$(jq -r '"\(.NumTunnels) \(.TunnelData|length) \(.TunnelData[0].TunnelDst) \(.TunnelData[0].Encr) \(.TunnelKeepaliveIntvl)"' <<<"$TUN")"
check "keys listed as id and fingerprint" eq "7 sha256: 8 sha256:" \
  "$(jq -r '.TunnelData[0].Key[]|"\(.KeyId) \(.EncrKey[0:7])"' <<<"$TUN" | xargs)"
check "no key material in the listing" bash -c "! grep -qiE '$ENCR_E|$ENCR_I|$AUTH_E|$AUTH_I' <<<'$TUN'"
check "traffic counted (sent packets > 0)" [ "$(jq -r '.TunnelData[0].PktTx' <<<"$TUN")" -gt 0 ]
check "last keepalive time set" eq "true" "$(jq -r '.TunnelData[0].KaRxTime > 0' <<<"$TUN")"
# Keepalives switched off with an interval too long for a clock: each thread then waits, and
# counts one skipped round per wait, instead of going round without pause.
skipped() { J '[.CntrInfo[]|select(.CntrName=="pktCountTunnelFailedKeepAliveSend" or .CntrName=="pktCountStunClientFailedStunBind")|.CntrValue]|add // 0' ShowCountersHandler.CounterList CounterType=0; }
C TunnelKeepaliveHandler.TunnelKeepaliveExecute Disable=1 Interval=10000000000 >/dev/null
C StunKeepaliveHandler.StunKaExecute Disable=1 Interval=10000000000 >/dev/null
sleep 1.3  # the rounds under way, one second each, end
S1=$(skipped)
sleep 0.5
S2=$(skipped)
check "keepalives off with a huge interval: the threads wait ($S1 -> $S2)" [ $((S2 - S1)) -le 2 ]
C TunnelKeepaliveHandler.TunnelKeepaliveExecute Disable=0 Interval=1 >/dev/null
C StunKeepaliveHandler.StunKaExecute Disable=0 Interval=1 >/dev/null
check "a tunnel id that does not exist lists nothing" eq "1 0" \
  "$(J '"\(.NumTunnels) \(.TunnelData|length)"' ShowCovxlanTunnelHandler.CovxlanTunnelList TunnelId=7)"
check "TLS tunnels: the binding client's, without keys" eq "true true 1" \
  "$(J '"\(.NumTunnels >= 1) \(all(.TunnelData[]; .Key[0].EncrKey == "" and .RemoteHostName == "")) \(.StunKeepaliveIntvl)"' ShowTlsHandler.ShowTls)"
check "overlay route listed with its endpoint" eq "10.99.0.0/24 1 192.168.77.2" \
  "$(J '.RouteInfo[]|"\(.Cidr) \(.TunnelIdx) \(.RemoteVtep)"' ShowCovxlanOverlayHandler.OverlayRouteList)"
check "flows: the ping's flow, filtered and unfiltered" eq "true true 0" \
  "$(J '(.Flowlist|length) > 0' ShowCoflowtableHandler.FlowList) $(J '(.Flowlist|length) > 0' ShowCoflowtableHandler.FlowList IPaddr=10.99.0.1) $(J '.Flowlist|length' ShowCoflowtableHandler.FlowList IPaddr=192.0.2.200)"
check "flow table cleared" eq "true 0" \
  "$(J .Res ClearCoflowtableHandler.ClearList) $(J '.Flowlist|length' ShowCoflowtableHandler.FlowList IPaddr=10.99.0.1)"
check "underlay: host route to the edge" eq "true true" \
  "$(J '[.UnderlayData[]|select(.IpdstStr=="192.168.77.2")]|"\(length == 1) \(.[0].ProgrammedTime > 0)"' ShowUnderlayRequestHandler.RouteList)"
check "packet counters listed, then cleared" eq "true true" \
  "$(J '(.CntrInfo|length) > 0' ShowCountersHandler.CounterList CounterType=0) $(J .Ok ClearCountersHandler.Clear)"
check "counters of an unknown kind: none" eq "0 true" "$(J '"\(.CntrInfo|length) \(.Ok)"' ShowCountersHandler.CounterList CounterType=2)"
check "messages" eq "true" "$(J .Ok ShowMessagesHandler.MessageList)"
check "log level 5 -> 4" eq "true 4 Info 0" \
  "$(J .Ok SetLogLevelHandler.SetLogLevel PresentLogLevel=4) $(J '"\(.PresentLogLevel) \(.PresentLogLevelStr) \(.PacketLogLevel)"' ShowLogLevelHandler.ShowLogLevel)"
C SetLogLevelHandler.SetLogLevel PresentLogLevel=5 >/dev/null
check "heartbeat status and records before any heartbeat" eq "10 true 0" \
  "$(J '"\(.Intvl) \(.Ok)"' ShowHealthpingStatusHandler.ShowHealthpingStatus) $(J '.Records|length' ShowHealthpingRecordHandler.ShowHealthpingRecord)"
check "location override by name in any letter case" eq "true 1 DE 51.165691" \
  "$(J .Ok SetLocationHandler.SetLocation Enable=1 Country=gErMaNy) $(J '"\(.Enable) \(.Country) \(.Lat)"' ShowLocationHandler.ShowLocation)"
check "unknown country refused" eq false "$(J .Ok SetLocationHandler.SetLocation Enable=1 Country=Atlantis)"
check "location override cleared" eq "true 0 1" \
  "$(J .Ok SetLocationHandler.SetLocation Enable=0) $(J '"\(.Enable) \(.Cleared)"' ShowLocationHandler.ShowLocation)"
mkdir -p "$WORK/scan"
SCAN=$(readlink -f "$WORK/scan")
check "scan folders: add, ADD and del of an unknown folder change nothing, del" eq "true $SCAN 1 1 true 0" \
  "$(J '"\(.Ok) \(.Dirs[0].DirName)"' SetClamDRequestHandler.ClamdWork Oper=add Dirs=$WORK/scan) $(J '.Dirs|length' SetClamDRequestHandler.ClamdWork Oper=ADD Dirs=/tmp) $(J '.Dirs|length' SetClamDRequestHandler.ClamdWork Oper=del Dirs=/nowhere) $(J '"\(.Ok) \(.Dirs|length)"' SetClamDRequestHandler.ClamdWork Oper=del Dirs=$WORK/scan)"
check "scan folders: the data plane's checks apply" eq "false 0" \
  "$(J '"\(.Ok) \(.Dirs|length)"' SetClamDRequestHandler.ClamdWork Oper=add Dirs=/proc,relative/dir,/)"

check "route removed and tunnel removed through the shell" eq "true true" \
  "$(J .Ok CreateCovxlanRouteHandler.CreateCovxlanRoute Oper=0 Cidr=10.99.0.0/24) $(J .Ok CreateCovxlanTunnelHandler.CreateCovxlanTunnel TunnelInst=1 Oper=0)"
R=$(routes)
check "their OS routes are gone" bash -c "! grep -qE '^(192.168.77.2|10.99.0.0/24) ' <<<'$R'"
check "tunnel, keys and route programmed again" eq "true true true true" "$(program_tunnel | xargs)"

# Redirection switched on through the shell only: the registration switch stays off.
check "redirection on" eq "true false" \
  "$(J .Ok SetRedirectAllTrafficHandler.SetRedirectAllTraffic Enable=1 ProximityTunIdx=1) $(J .InspectMode ShowStatusHandler.ShowStatus)"
check "internet routes listed with their tunnel index" eq "0.0.0.0/1 1 192.168.77.2|128.0.0.0/1 1 192.168.77.2" \
  "$(J '.RouteInfo[]|select(.Cidr|endswith("/1"))|"\(.Cidr) \(.TunnelIdx) \(.RemoteVtep)"' ShowCovxlanOverlayHandler.OverlayRouteList | paste -sd'|')"
check "the user message of the redirection is listed" eq "1" \
  "$(J '[.Messages[]|select(endswith("|Inspecting internet traffic via Tunnel 1"))]|length' ShowMessagesHandler.MessageList)"
R=$(routes)
check "redirection routes present" bash -c "grep -q '^0.0.0.0/1 dev utun0' <<<'$R' && grep -q '^192.168.77.9 via 192.168.77.2' <<<'$R' && grep -q '^192.168.77.53 via 192.168.77.2' <<<'$R'"
check "\"Responding with\" lines carry no key" bash -c "! grep 'Responding with' '$WORK/agent-1.out' | grep -qiE '$ENCR_E|$ENCR_I|$AUTH_E|$AUTH_I'"
BEFORE=$(date +%s)
stop_agent
check "SIGTERM with redirection: exit status 0" eq 0 "$?"
R=$(routes)
check "SIGTERM with redirection: routes gone" bash -c "! grep -qE '^(0.0.0.0/1|128.0.0.0/1|192.168.77.9|192.168.77.53|192.168.77.2|10.99.0.0/24) ' <<<'$R'"
check "SIGTERM with redirection: redirection switched off" grep -q 'Disabling SaaS traffic inspection' "$WORK/agent-1.out"
T=$(sed -n 's/^signalHdlrTime=//p' "$WORK/conf-1/Corvane/cvc/config.properties")
check "SIGTERM with redirection: signalHdlrTime ($T)" bash -c "[ '$T' -ge $BEFORE ] && [ '$T' -le $(date +%s) ]"

# ---- second agent: SIGTERM without redirection, a second signal during the clean-up ----
start_agent 2 || exit 1
check "the ping calls byte for byte" golden_ping
check "second agent: tunnel and route" eq "true true true true" "$(program_tunnel | xargs)"
BEFORE=$(date +%s)
kill -TERM "$AGENT_PID"
kill -INT "$AGENT_PID"
stop_agent
check "SIGTERM without redirection: exit status 0" eq 0 "$?"
R=$(routes)
check "SIGTERM without redirection: routes gone" bash -c "! grep -qE '^(192.168.77.2|10.99.0.0/24) ' <<<'$R'"
check "SIGTERM without redirection: no redirection call" bash -c "! grep -q 'Disabling SaaS traffic inspection' '$WORK/agent-2.out'"
check "SIGTERM without redirection: cleaned up" grep -q 'Cleanup Done in signal handler' "$WORK/agent-2.out"
T=$(sed -n 's/^signalHdlrTime=//p' "$WORK/conf-2/Corvane/cvc/config.properties")
check "SIGTERM without redirection: signalHdlrTime ($T)" bash -c "[ '$T' -ge $BEFORE ] && [ '$T' -le $(date +%s) ]"

# ---- third agent: the shell's port is taken ----
ip netns exec "$A" python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 60000)); s.listen(1)
time.sleep(600)' &
HOLDER=$!
until_true 60 eval "ip netns exec $A ss -ltnH 'sport = :60000' | grep -q ."
mkdir -p "$WORK/conf-3"
CEA_CONF_BASE_DIR="$WORK/conf-3" CEA_GEO_PRIMARY_URL=http://127.0.0.1:1 CEA_GEO_ALTERNATE_URL=http://127.0.0.1:1 \
  CEA_GEO_ECHO_URL=http://127.0.0.1:1 timeout 90 ip netns exec "$A" "$AGENT" > "$WORK/agent-3.out" 2>&1
ST=$?
kill "$HOLDER" 2>/dev/null
check "port taken: the agent stops ($ST)" bash -c "[ $ST != 0 ] && [ $ST != 124 ]"
check "port taken: the error logged at panic level" grep -q 'level=panic msg="listen tcp 127.0.0.1:60000: Address already in use"' "$WORK/agent-3.out"

if [ "$FAILS" != 0 ]; then
  for n in 1 2 3; do echo "--- agent $n"; grep -vE 'level=(debug|trace)' "$WORK/agent-$n.out" 2>/dev/null | tail -15; done
  echo "--- edge stderr"; tail -3 "$WORK/edge.err"
fi
exit "$FAILS"
