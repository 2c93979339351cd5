#!/usr/bin/env bash
# Builds the agent and starts it in the foreground. Installs whatever Debian packages
# are missing first. Run as root; any arguments go to the agent's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvane-endpoint-agent
exec build/bin/corvane-endpoint-agent "$@"
