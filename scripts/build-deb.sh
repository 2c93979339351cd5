#!/usr/bin/env bash
# Builds the Debian package of the agent and the client with Debian's hardening flags:
# build-deb/package/corvane_<version>_<arch>.deb. Installs whatever Debian packages building
# needs first (scripts/install-deps.sh deb). Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh deb
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the fortify level goes in with the compiler flags.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEA_BUILD_TESTS=OFF \
  -DCEA_BUILD_INTEGRATION=OFF -DCEA_BUILD_BENCH=OFF >/dev/null
cmake --build build-deb -j"$(nproc)"
(cd build-deb && cpack)
ls build-deb/package/*.deb
