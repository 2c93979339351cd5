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
  # Qt's test library defines the test's source and build folders, which only QFINDTESTDATA
  # reads (these tests do not): out of the cache key, the QtTests are served in every checkout.
  export CCACHE_IGNOREOPTIONS="-DQT_TESTCASE_SOURCEDIR=* -DQT_TESTCASE_BUILDDIR=*"
fi

# stage NAME: marks the start of a stage with the time taken so far (where CI's time goes).
stage() { echo "=== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }

# The sanitizer and fuzzing builds; each stage below builds again, which finds them done.
tsan_config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCEA_SANITIZE=thread
  -DCEA_BUILD_CLIENT=OFF -DCEA_BUILD_BENCH=OFF -DCEA_BUILD_INTEGRATION=OFF "${launcher[@]}")
# -O1 and line tables only: quicker to build, and still readable reports.
asan_config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCEA_SANITIZE=address
  -DCEA_BUILD_CLIENT=OFF -DCEA_BUILD_BENCH=OFF "${launcher[@]}")
sanitizer_builds() {
  set -e
  if [ "${CEA_SKIP_TSAN:-0}" != "1" ]; then
    cmake -S . -B build-tsan -G Ninja "${tsan_config[@]}" >/dev/null
    cmake --build build-tsan -j"$jobs"
  fi
  if [ "${CEA_SKIP_ASAN:-0}" != "1" ]; then
    cmake -S . -B build-asan -G Ninja "${asan_config[@]}" >/dev/null
    cmake --build build-asan -j"$jobs"
  fi
  if [ "${CEA_SKIP_FUZZ:-0}" != "1" ]; then
    bash tools/fuzz.sh --build-only
  fi
}
builds_pid=""

# Services the tests need are started here and only what was started here is stopped.
source scripts/test-services.sh
tree() {  # tree PID: the process and everything it started, children first
  local c
  for c in $(pgrep -P "$1"); do tree "$c"; done
  echo "$1"
}
stop_all() {
  if [ -n "$builds_pid" ]; then
    tree "$builds_pid" | xargs -r kill 2>/dev/null || true
    wait "$builds_pid" 2>/dev/null || true
  fi
  test_services_stop
}
trap stop_all EXIT
test_services_start

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEA_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build -j"$jobs"
# The sanitizer builds run beside the suite at the lowest CPU and disk priority: its tests spend
# much of their time waiting on timers and peers, and the builds take only what they leave idle.
stage "tests, the sanitizer builds beside them"
builds_log=$root/build/sanitizer-builds.log
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  sanitizer_builds >"$builds_log" 2>&1
  echo "sanitizer builds done at $((SECONDS / 60))m$((SECONDS % 60))s" >>"$builds_log"
) &
builds_pid=$!
(cd build && ctest -j"$jobs" --timeout 600)
stage "waiting for the sanitizer builds"
# Nothing else runs now: the builds go on at normal priority (their later steps inherit it).
tree "$builds_pid" | xargs -r renice -n 0 -p >/dev/null 2>&1 || true
tree "$builds_pid" | xargs -r ionice -c 2 -p 2>/dev/null || true
if ! wait "$builds_pid"; then
  builds_pid=""
  tail -n 60 "$builds_log"
  echo "the sanitizer builds failed ($builds_log)"
  exit 1
fi
builds_pid=""
tail -n 1 "$builds_log"

if [ "${CEA_SKIP_TSAN:-0}" != "1" ]; then
  stage "ThreadSanitizer build and unit tests"
  cmake -S . -B build-tsan -G Ninja "${tsan_config[@]}" >/dev/null
  cmake --build build-tsan -j"$jobs"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L unit -j"$jobs" --timeout 900)
fi
if [ "${CEA_SKIP_ASAN:-0}" != "1" ]; then
  stage "AddressSanitizer build, unit and integration tests"
  cmake -S . -B build-asan -G Ninja "${asan_config[@]}" >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS="abort_on_error=1 detect_leaks=1" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" ctest -L 'unit|integration' -j"$jobs" --timeout 900)
fi
if [ "${CEA_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing"
  # One target a core at a time.
  bash tools/fuzz.sh --seconds "${CEA_FUZZ_SECONDS:-17}" --parallel "$jobs"
fi
stage "done"
echo "all test suites passed"
