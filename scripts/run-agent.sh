#!/usr/bin/env bash
# Builds the agent alone and starts it in the foreground. Installs whatever Debian packages
# building and running need first. Run as root; any arguments go to the agent's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEA_BUILD_CLIENT=OFF \
  -DCEA_BUILD_BENCH=OFF -DCEA_BUILD_INTEGRATION=OFF -DCEA_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target corvane-endpoint-agent
exec build-run/bin/corvane-endpoint-agent "$@"
