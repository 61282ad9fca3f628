/*
 * Turns the two clocks into plain integers and back: wall time as milliseconds that are never
 * zero, and monotonic spans and deadlines as nanoseconds that saturate instead of wrapping.
 */
#include "net/clock.hpp"

#include <ctime>
#include <type_traits>

namespace corvane::net {

std::uint64_t wall_clock_ms() noexcept {
    timespec ts{};
    // A failed read or a time before 1970 yields 1, so the never-zero rule holds even then.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 1;
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    return ms == 0 ? 1 : ms;
}

std::uint64_t elapsed_ns(Instant start) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now <= start) return 0;
    // steady_clock counts in signed 64-bit nanoseconds here, so a positive
    // difference always fits.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
}

Instant saturating_deadline(Instant now, std::uint64_t nanos) noexcept {
    static_assert(std::is_same_v<Instant::duration, std::chrono::nanoseconds>);
    const auto room = static_cast<std::uint64_t>((Instant::max() - now).count());
    // When `nanos` reaches the room left before `Instant::max()`, adding it would overflow the
    // signed count, so the deadline pins at the clock's end.
    if (nanos >= room) return Instant::max();
    return now + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace corvane::net
