#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::net {

using Instant = std::chrono::steady_clock::time_point;

// Milliseconds since 1970-01-01 UTC; never 0, so it can stamp a generation.
std::uint64_t wall_clock_ms() noexcept;

// Nanoseconds from `start` to now on the monotonic clock, saturating; 0 if
// the clock reads earlier than `start`.
std::uint64_t elapsed_ns(Instant start) noexcept;

// `now` plus a duration in nanoseconds, saturating at the clock's end.
Instant saturating_deadline(Instant now, std::uint64_t nanos) noexcept;

}  // namespace corvane::net
