// The fixed-point arithmetic of suspicion timeouts.
#include "core/suspicion.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace corvane::core {

namespace {

using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kOne = std::uint64_t{1} << 32;  // 1.0 with 32 fractional bits
// log10(2) * 2^32, rounded to nearest.
constexpr std::uint64_t kLog10Of2 = 1'292'913'987;
// The largest Duration there is; scaled returns it when the whole seconds of a product no longer
// fit 64 bits.
constexpr Duration kMaxDuration{kU64Max, 999'999'999};

// Exact in 128 bits, unlike Duration::as_nanos, which saturates: even secs = 2^64 - 1 gives about
// 1.8e28, far below 2^128.
constexpr U128 exact_nanos(Duration d) noexcept { return U128{d.secs} * kNanosPerSecond + d.nanos; }

constexpr std::uint64_t clamp_u64(U128 v) noexcept { return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v); }

// `d` times `factor`, or the largest duration when that does not fit.
Duration scaled(Duration d, std::uint32_t factor) noexcept {
    // A 32-bit factor on a value below 2^94 stays below 2^126, so the product cannot wrap.
    const U128 ns = exact_nanos(d) * factor;
    const U128 secs = ns / kNanosPerSecond;
    if (secs > kU64Max) return kMaxDuration;
    return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

}  // namespace

std::uint64_t log2fx(std::uint64_t x) noexcept {
    if (x == 0) return 0;
    // The integer part, floor(log2 x): x = 10 has bit width 4, so e = 3.
    const int e = std::bit_width(x) - 1;
    // The mantissa in [1, 2) with 62 fractional bits. For e = 63 the lowest
    // bit falls off, which the truncated result cannot see anyway.
    std::uint64_t m = e <= 62 ? x << (62 - e) : x >> 1;
    std::uint64_t frac = 0;
    // Squaring a mantissa m in [1, 2) gives m^2 in [1, 4); a square of at least 2 means the next
    // fractional bit of the logarithm is 1. With 62 fractional bits the square has 124, so 2.0 is
    // 2^125; shifting by 63 halves it back into [1, 2), shifting by 62 just restores the scale.
    for (int bit = 31; bit >= 0; --bit) {
        const U128 sq = U128{m} * m;
        if (sq >= (U128{1} << 125)) {
            frac |= std::uint64_t{1} << bit;
            m = static_cast<std::uint64_t>(sq >> 63);
        } else {
            m = static_cast<std::uint64_t>(sq >> 62);
        }
    }
    // 32.32 fixed point: x = 8 gives exactly 3 << 32.
    return (static_cast<std::uint64_t>(e) << 32) | frac;
}

std::uint64_t log10fx(std::uint64_t x) noexcept {
    // log10 x = log2 x * log10 2; both factors carry 32 fractional bits, so the shift drops one
    // set. x = 8 gives 3 * 1'292'913'987 = 3'878'741'961, about 0.903 * 2^32.
    return static_cast<std::uint64_t>((U128{log2fx(x)} * kLog10Of2) >> 32);
}

Suspicion::Suspicion(Nanos start, Duration min, Duration max, std::uint32_t k) noexcept
    : start_(start), min_(min), max_(max), k_(k), deadline_(sat_add(start, max.as_nanos())) {}

Suspicion Suspicion::timeouts(const SuspicionSettings& settings, std::uint64_t n, Nanos start) {
    // The scale never drops below 1.0, so every cluster of fewer than ten members shares one base
    // timeout; n = 100 gives about 2.0.
    const std::uint64_t scale = std::max(log10fx(n), kOne);
    // probe_interval x mult fits 96 bits; times the scale it can pass 128.
    const U128 base = U128{settings.probe_interval.as_nanos()} * settings.suspicion_mult;
    U128 product;
    const std::uint64_t min_ns =
        __builtin_mul_overflow(base, U128{scale}, &product) ? kU64Max : clamp_u64(product >> 32);
    const Duration min = Duration::from_nanos(min_ns);

    Duration max = min;
    std::uint32_t k = 0;
    if (settings.dynamic_suspicion) {
        // k is at most n - 2, so a cluster of two has k = 0 and max stays equal to min.
        k = static_cast<std::uint32_t>(
            std::min({sat_sub(n, 2), kU32Max, std::uint64_t{settings.expected_confirmations}}));
        // With k = 0 no confirmation can shorten the timeout, so max keeps min's value.
        if (k != 0) max = scaled(min, settings.suspicion_max_mult);
    }
    return Suspicion(start, min, max, k);
}

Suspicion Suspicion::accused_by(const SuspicionSettings& settings, std::uint64_t n, Nanos start,
                                proto::ByteView accuser) {
    Suspicion s = timeouts(settings, n, start);
    s.confirm(accuser);
    return s;
}

bool Suspicion::confirm(proto::ByteView name) {
    // A repeated confirmer returns here before any field changes.
    if (seen_.find(name) != seen_.end()) return false;
    seen_.emplace(name.begin(), name.end());
    confirmers_.emplace_back(name.begin(), name.end());

    // c counts confirmers after the first, so the accuser alone gives c = 0 and the timeout is
    // max.
    const std::uint64_t c = std::min<std::uint64_t>(confirmers_.size() - 1, kU32Max);
    U128 timeout = exact_nanos(min_);
    if (c < k_) {
        // The timeout falls from max to min with log(c + 1) / log(k + 1).
        const U128 q = (U128{log2fx(c + 1)} << 32) / log2fx(std::uint64_t{k_} + 1);
        const U128 span = exact_nanos(max_) - exact_nanos(min_);
        const U128 r = clamp_u64((span * q) >> 32);
        const U128 max_ns = exact_nanos(max_);
        // Taking min(r, max_ns) keeps the subtraction from wrapping, and the outer max keeps the
        // result at or above min.
        timeout = std::max(max_ns - std::min(r, max_ns), exact_nanos(min_));
    }
    deadline_ = sat_add(start_, clamp_u64(timeout));
    return true;
}

}  // namespace corvane::core
