#!/bin/bash
# The device inventory of the real agent for each value of CEA_MOCK_PFM, in a network
# namespace with two veth pairs (both ends of a pair share one MAC; the second pair carries
# the default route): the
# "Device Profile: " line, the property "mac", and the refusal of an unknown value.
# Usage: inventory_e2e_test.sh AGENT     (root)
set -u
AGENT=$1
NS=cea_inv_$$
WORK=$(mktemp -d)
FAILS=0
AGENT_PID=""

cleanup() {
  [ -n "$AGENT_PID" ] && kill -KILL "$AGENT_PID" 2>/dev/null
  wait 2>/dev/null
  netns_down "$NS"
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up
ip -n "$NS" link add d0 address 02:00:00:00:12:01 type veth peer name p0 address 02:00:00:00:12:01
ip -n "$NS" link add d1 address 02:00:00:00:12:02 type veth peer name p1 address 02:00:00:00:12:02
ip -n "$NS" addr add 192.0.2.10/24 dev d0
ip -n "$NS" addr add 198.51.100.10/24 dev d1
ip -n "$NS" link set d0 up
ip -n "$NS" link set d1 up
ip -n "$NS" link set p0 up
ip -n "$NS" link set p1 up
ip -n "$NS" route add default via 198.51.100.1 dev d1

source "$(dirname "$0")/../lib/checks.sh"

# run MOCK: starts the agent with CEA_MOCK_PFM=MOCK until it logs its device profile, then
# stops it; the profile's JSON is left in $WORK/profile.json.
run() {
  local conf=$WORK/conf-$1
  : > "$WORK/agent.out"
  CEA_CONF_BASE_DIR=$conf CEA_MOCK_PFM=$1 CEA_GEO_PRIMARY_URL=http://127.0.0.1:9 \
    CEA_GEO_ALTERNATE_URL=http://127.0.0.1:9 CEA_GEO_ECHO_URL=http://127.0.0.1:9 \
    ip netns exec "$NS" "$AGENT" -cCPBaseUrl NONE > "$WORK/agent.out" 2>&1 &
  AGENT_PID=$!
  until_true 60 eval 'grep -q "Device Profile: " "$WORK/agent.out" || ! kill -0 "$AGENT_PID" 2>/dev/null'
  kill -KILL "$AGENT_PID" 2>/dev/null
  wait "$AGENT_PID" 2>/dev/null
  AGENT_PID=""
  sed -n 's/.*msg="Device Profile: \(.*\)" func=.*/\1/p' "$WORK/agent.out" | sed 's/\\"/"/g' > "$WORK/profile.json"
  PROPS=$conf/Corvane/cvc/config.properties
}
field() { jq -r --arg k "$1" 'if has($k) then .[$k] else "" end' "$WORK/profile.json"; }
mac_prop() { sed -n 's/^mac=//p' "$PROPS"; }

run linux
check "linux: vendor, model and serial of the sample's system block" \
  [ "$(field vendor)/$(field model)/$(field serialNumber)" = "Northwind Systems/NW220-R3/NWS-4711-0815" ]
check "linux: MAC of the lowest-index interface, in dotted form" [ "$(field mac)" = "02.00.00.00.12.01" ]
check "linux: property mac" [ "$(mac_prop)" = "02.00.00.00.12.01" ]
check "linux: the sample machine names no OS" [ -z "$(field os)" ]
check "linux: fixed fields and a malware record" \
  [ "$(field deviceClass)/$(field classType)/$(field discoveredBy)/$(field eventOpType)" = "darwin/IT/CEA/Login" ]

run ""
check "this machine: MAC of the default-route interface" [ "$(field mac)" = "02.00.00.00.12.02" ]
check "this machine: host name" [ "$(field hostName)" = "$(hostname)" ]
pretty=$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release)
check "this machine: OS from os-release" bash -c "[[ '$(field os)' == '$pretty (kernel $(uname -r))' ]]"
check "this machine: identity from the device UUID when the firmware has none" \
  [ -n "$(field ceaUuid)" -a -n "$(field serialNumber)" ]

run darwin
check "darwin: the sample report and the fixed MAC" \
  [ "$(field model)/$(field vendorClass)/$(field mac)" = "MacBookPro16,1/Apple MacBook Pro/aa.bb.cc.dd.ee.ff" ]
check "darwin: property mac" [ "$(mac_prop)" = "aa.bb.cc.dd.ee.ff" ]

: > "$WORK/agent.out"
CEA_CONF_BASE_DIR=$WORK/conf-bad CEA_MOCK_PFM=windows ip netns exec "$NS" "$AGENT" -cCPBaseUrl NONE \
  > "$WORK/agent.out" 2>&1
rc=$?
check "unknown CEA_MOCK_PFM: exit status 1" [ "$rc" = 1 ]
check "unknown CEA_MOCK_PFM: the reason logged" grep -q 'CEA_MOCK_PFM=\\"windows\\" is not supported' "$WORK/agent.out"

[ "$FAILS" = 0 ] || { echo "--- last agent output"; tail -20 "$WORK/agent.out"; }
exit $((FAILS > 0))
