#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "alloc_counter.hpp"
#include "bench_names.hpp"

namespace corvane::bench {

// Records the allocations made since `before` as a per-iteration counter.
// Called after the timed loop, so that the counter's own bookkeeping is not
// counted.
inline void report_allocations(benchmark::State& state, std::uint64_t before) {
    const double made = static_cast<double>(allocation_count() - before);
    state.counters[names::kAllocsCounter] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
}

inline void report_bytes(benchmark::State& state, std::size_t bytes_per_op) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_op));
}

}  // namespace corvane::bench
