#pragma once

#include <cstdint>

namespace corvane::bench {

// Heap bytes held right now by everything in this binary that allocates
// through the global operator new, counted as the usable size malloc hands
// back (what a block really costs, less malloc's own chunk header).
std::int64_t live_heap_bytes() noexcept;
// How many blocks everything in this binary has taken through the global
// operator new since it started.
std::uint64_t allocations_made() noexcept;

}  // namespace corvane::bench
