#pragma once

#include <cstddef>
#include <vector>

namespace corvane::bench {

// What a datagram that piggybacks broadcasts costs, in time and in heap
// allocations, over a queue of broadcasts of varied sizes: an answered
// Ping and a gossip round, at each table size.
void register_piggyback_benchmarks(const std::vector<std::size_t>& sizes);

}  // namespace corvane::bench
