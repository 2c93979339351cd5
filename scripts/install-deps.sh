#!/usr/bin/env bash
# Installs, from Debian's packages, everything the project needs to build, run and test.
# Idempotent: when every package is present it installs nothing and touches no package list.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # agent libraries
  libssl-dev libcurl4-openssl-dev libboost-dev libboost-system-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libpcap-dev libtins-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography openssl
  iproute2 iputils-ping procps psmisc curl wrk nginx-light iperf3 wireguard-go wireguard-tools
  clamav-daemon clamav-freshclam
  # client
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev fonts-roboto-unhinted
  xvfb xauth x11-utils xdotool trayer imagemagick dbus dbus-x11 pkexec polkitd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
