#!/usr/bin/env bash
# Installs, from Debian's packages, what one or more sets need:
#   install-deps.sh [run|client|deb|test|bench|all]...   (no argument: all)
#   run     build and run the agent
#   client  build and run the tray client (adds Qt)
#   deb     build the Debian package (scripts/build-deb.sh)
#   test    build everything and run every test, fuzzing and sanitizer passes included
#   bench   the load generators and peers of bench/
# Idempotent: when every package is present it installs nothing and touches no package list.
# Installing never leaves a system service running or enabled that was not there before:
# services are kept from starting while apt runs, and the units of test and benchmark
# servers that this run installed are stopped and disabled afterwards.
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev libboost-dev libboost-system-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libpcap-dev libtins-dev
  iproute2 procps ca-certificates
)
CLIENT_PACKAGES=(
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev fonts-roboto-unhinted
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography openssl
  iputils-ping psmisc curl iperf3 ccache chromium jq
  clang-14 libclang-rt-14-dev
  clamav-daemon clamav-freshclam
  xvfb xauth x11-utils xdotool trayer imagemagick dbus dbus-x11 pkexec polkitd
  dpkg-dev lintian desktop-file-utils systemd
)
DEB_PACKAGES=(
  dpkg-dev
)
BENCH_PACKAGES=(
  libbenchmark-dev wrk nginx-light wireguard-go wireguard-tools iperf3 linux-perf python3
)
# System services the packages above bring along; none of them is wanted running.
SERVICES=(nginx clamav-daemon clamav-freshclam iperf3)

want=()
[ $# -eq 0 ] && set -- all
for set_name in "$@"; do
  case "$set_name" in
    run) want+=("${RUN_PACKAGES[@]}") ;;
    client) want+=("${RUN_PACKAGES[@]}" "${CLIENT_PACKAGES[@]}") ;;
    deb) want+=("${RUN_PACKAGES[@]}" "${CLIENT_PACKAGES[@]}" "${DEB_PACKAGES[@]}") ;;
    test) want+=("${RUN_PACKAGES[@]}" "${CLIENT_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
    bench) want+=("${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
    all) want+=("${RUN_PACKAGES[@]}" "${CLIENT_PACKAGES[@]}" "${DEB_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
                "${BENCH_PACKAGES[@]}") ;;
    *) echo "usage: $0 [run|client|deb|test|bench|all]..." >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
declare -A seen=()
for p in "${want[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

# Units that exist before this run belong to the user: leave them as they are.
had_unit=()
for s in "${SERVICES[@]}"; do
  if [ -e "/lib/systemd/system/$s.service" ] || [ -e "/etc/init.d/$s" ]; then
    had_unit+=("$s")
  fi
done

# Keep maintainer scripts from starting services while apt runs (invoke-rc.d and
# deb-systemd-invoke both ask this file). An existing policy is left in place.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
cleanup() {
  if [ "$own_policy" = 1 ]; then rm -f "$policy"; fi
}
trap cleanup EXIT

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

for s in "${SERVICES[@]}"; do
  [[ " ${had_unit[*]:-} " == *" $s "* ]] && continue
  if [ -e "/lib/systemd/system/$s.service" ] && [ -d /run/systemd/system ]; then
    systemctl disable --now "$s.service" >/dev/null 2>&1 || true
  elif [ -e "/etc/init.d/$s" ]; then
    "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    update-rc.d "$s" disable >/dev/null 2>&1 || true
  fi
done
