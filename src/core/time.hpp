// Protocol time in saturating nanoseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace corvane::core {

// Protocol time: nanoseconds since the node started. Every sum and product
// of times saturates, so no deadline can wrap to a short or zero timeout.
using Nanos = std::uint64_t;

constexpr Nanos kNanosMax = std::numeric_limits<Nanos>::max();
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kNanosPerMilli = 1'000'000;

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

// A settings duration: whole seconds plus nanoseconds below one second.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
    }
    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * kNanosPerMilli)};
    }
    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    // Nanoseconds, saturating at 2^64 - 1.
    constexpr Nanos as_nanos() const noexcept { return sat_add(sat_mul(secs, kNanosPerSecond), nanos); }

    constexpr auto operator<=>(const Duration&) const noexcept = default;
};

}  // namespace corvane::core
