#pragma once

#include <cstdint>

namespace corvane::bench {

// Every global operator new of this binary, since it started. The
// benchmarks read it around their timed loops to prove that decoding and
// opening allocate nothing.
std::uint64_t allocation_count() noexcept;

}  // namespace corvane::bench
