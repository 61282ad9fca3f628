#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Arguments are passed to the
# benchmark binary; without any, each benchmark runs five times in shuffled
# order, so that the ratios against the raw AEAD are medians that a drifting
# CPU clock does not skew.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build-bench"

generator=()
if [ ! -f "${build}/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi

cmake -S "${root}" -B "${build}" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF
cmake --build "${build}" --target proto_bench

if [ $# -eq 0 ]; then
  set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true
fi
exec "${build}/bench/proto_bench" "$@"
