#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
#
# usage: scripts/bench.sh [proto|core|node|cluster|py|all] [ARGS...]
#   proto    codec and decoding beside the raw AEAD (default repetitions:
#            five, shuffled, so the ratios are medians)
#   core     core costs and memory at 1,000 to 100,000 members
#   node     one node's Ping rate beside a UDP echo, idle CPU, convergence
#   cluster  the simulated cluster table (N, loss)
#   py       the Python module: call bridges, members() and events, each
#            beside the standard library's nearest equivalent, reads that
#            wait for events arriving together, 1,000 and 4,000 of them
#            waiting at once, and reads given up as fast as a loop makes them
#            (CORVANE_BENCH_GIVEN_UP_SECONDS sets how long; default 10),
#            and 1,000 to 64,000 reads of one subscription: a close, a burst
#            of events and a catch-up, beside a ticking thread's longest wait
#            for the interpreter lock (CORVANE_BENCH_SIZES, e.g. 1000,4000,
#            sets the sizes; CORVANE_BENCH_LIMIT the seconds a round may take),
#            and the CPU that 100 to 4,000 idle threads blocked in
#            next_blocking() cost beside as many on a threading.Event
#            (CORVANE_BENCH_IDLE_SIZES sets the sizes,
#            CORVANE_BENCH_IDLE_SECONDS the window; it takes no ARGS),
#            and the cost of one call: the cheapest plain calls, is_closed()
#            from 8 and 64 threads, and blocking calls that wait (no ARGS;
#            `python bench/py/call_cost_bench.py --compare VENV_A VENV_B`
#            compares two installed builds)
#   all      every one of them, with their default arguments (the default)
# ARGS go to the chosen benchmark binary.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build-bench"
which="${1:-all}"
[ $# -gt 0 ] && shift

generator=()
if [ ! -f "${build}/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "${root}" -B "${build}" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_WERROR=OFF >/dev/null

run_proto() {
  cmake --build "${build}" --target proto_bench
  if [ $# -eq 0 ]; then
    set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
      --benchmark_display_aggregates_only=true
  fi
  "${build}/bench/proto_bench" "$@"
}
run_core() {
  cmake --build "${build}" --target core_bench
  if [ $# -eq 0 ]; then
    set -- --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  fi
  "${build}/bench/core_bench" "$@"
}
run_node() {
  cmake --build "${build}" --target node_bench
  "${build}/bench/node/node_bench" "$@"
}
run_cluster() {
  cmake --build "${build}" --target cluster_bench
  "${build}/bench/cluster/cluster_bench" "$@"
}

run_py() {
  # shellcheck source=venv.sh
  source "${root}/scripts/venv.sh"
  corvane_venv_activate
  python -m pip install --quiet --disable-pip-version-check "${root}"
  for b in bridge_bench members_bench events_bench waiting_reads_bench waiting_reads_scale_bench \
    given_up_reads_bench event_reads_scale_bench meta_bench subscribe_bench; do
    echo "== ${b}"
    python "${root}/bench/py/${b}.py" "$@"
  done
  # Without ARGS: a number meant for another script would be read as a
  # thread count here.
  echo "== idle_blocked_threads_bench"
  python "${root}/bench/py/idle_blocked_threads_bench.py"
  echo "== call_cost_bench"
  python "${root}/bench/py/call_cost_bench.py"
}

case "${which}" in
  proto) run_proto "$@" ;;
  core) run_core "$@" ;;
  node) run_node "$@" ;;
  cluster) run_cluster "$@" ;;
  py) run_py "$@" ;;
  all) run_proto; run_core; run_node; run_cluster; run_py ;;
  *) echo "usage: $0 [proto|core|node|cluster|py|all] [ARGS...]" >&2; exit 2 ;;
esac
