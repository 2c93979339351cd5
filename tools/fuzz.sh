#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan+UBSan) in build-fuzz and runs them.
#   tools/fuzz.sh [--seconds N | --runs N] [--parallel P] [target...]
#   tools/fuzz.sh --build-only      builds the targets and runs none (CI builds them early)
# Short runs (CI): --seconds 17 (targets x seconds / 2 parallel stays within 200 s). Long runs: --runs 10000000 --parallel 2.
# Each target starts from its seed corpus (tests/fuzz/corpus/<name>) and a work corpus kept in
# build-fuzz/corpus/<name>; findings go to build-fuzz/findings/<name>/. Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=20
runs=""
parallel=$(( $(nproc) < 2 ? 1 : 2 ))
targets=()
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# CEA_FUZZ_BUILD: another build folder, so that parallel long runs do not share corpora and logs.
build=${CEA_FUZZ_BUILD:-$root/build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCEA_SANITIZE=fuzzer -DCEA_BUILD_CLIENT=OFF -DCEA_BUILD_BENCH=OFF \
  -DCEA_BUILD_INTEGRATION=OFF -DCEA_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${CEA_BUILD_JOBS:-$(nproc)}" --target cea_fuzz_all
[ "$build_only" = 1 ] && exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi

limit=(-max_total_time="$seconds")
[ -n "$runs" ] && limit=(-runs="$runs")
logs=$build/logs
mkdir -p "$logs"

run_one() {
  local name=$1 seeds=$root/tests/fuzz/corpus/$1 work=$build/corpus/$1 found=$build/findings/$1
  mkdir -p "$work" "$found" "$seeds"
  # -timeout: one input may take at most 10 s; -rss_limit_mb keeps a runaway input from
  # taking the machine down. Only the seed folder is read; new inputs go to the work corpus.
  "$build/fuzz/${name}_fuzz" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$found/" "$work" "$seeds" >"$logs/$name.log" 2>&1
}

status=0
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    local execs
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -n 1)
    echo "fuzz $name: ${execs:-?} executions, no finding"
  else
    echo "fuzz $name: FINDING (build-fuzz/findings/$name/, log build-fuzz/logs/$name.log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$logs/$name.log" | head -n 5 || true
    status=1
  fi
}
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/${t}_fuzz" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  [ ${#pids[@]} -ge "$parallel" ] && wait_one
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
exit $status
