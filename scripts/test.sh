#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite (unit, netns, e2e, gui) in the
# normal build, the unit tests again under ThreadSanitizer, the unit and integration tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target for a short time.
# Installs whatever Debian packages are missing first. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh test

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Compiler cache shared by the builds below and by earlier runs in other folders.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the checkout and the build folder do not take part in the cache key.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi

# stage NAME: marks the start of a stage with the time taken so far (where CI's time goes).
stage() { echo "=== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }

# Services the tests need are started here and only what was started here is stopped.
source scripts/test-services.sh
trap test_services_stop EXIT
test_services_start

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEA_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build -j"$jobs"
stage "tests"
(cd build && ctest -j"$jobs" --timeout 600)

if [ "${CEA_SKIP_TSAN:-0}" != "1" ]; then
  stage "ThreadSanitizer build and unit tests"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCEA_SANITIZE=thread \
    -DCEA_BUILD_CLIENT=OFF -DCEA_BUILD_BENCH=OFF -DCEA_BUILD_INTEGRATION=OFF "${launcher[@]}" >/dev/null
  cmake --build build-tsan -j"$jobs"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L unit -j"$jobs" --timeout 900)
fi
if [ "${CEA_SKIP_ASAN:-0}" != "1" ]; then
  stage "AddressSanitizer build, unit and integration tests"
  # -O1 and line tables only: quicker to build, and still readable reports.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCEA_SANITIZE=address -DCEA_BUILD_CLIENT=OFF -DCEA_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS="abort_on_error=1 detect_leaks=1" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" ctest -L 'unit|integration' -j"$jobs" --timeout 900)
fi
if [ "${CEA_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing"
  bash tools/fuzz.sh --seconds "${CEA_FUZZ_SECONDS:-20}"
fi
stage "done"
echo "all test suites passed"
