// The core's random generator and the choices drawn from it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/time.hpp"

namespace corvane::core {

// The core's only source of randomness: xoshiro256** seeded through
// SplitMix64. Deterministic for a given seed, so two cores built alike draw
// the same first deadlines, probe order and targets. Not for secrets: the
// nonce keystream is a separate generator.
class Rng {
public:
    // Fills the four state words with SplitMix64 outputs of `seed`, then
    // discards one output so the first value seen is already mixed.
    static Rng from_seed(std::uint64_t seed) noexcept;

    std::uint64_t next_u64() noexcept;

    // Uniform in [0, n), by multiply-shift with rejection of the biased low
    // products. `n` must be at least 1: callers whose bound can be zero skip
    // the call (and the draw) themselves. Called with 0 it returns 0 after
    // spending one draw, which would shift every later value.
    std::uint64_t below(std::uint64_t n) noexcept;

    // `now` plus a uniform draw below `interval`, saturating; none, with no
    // draw, for a zero interval, which switches the timer off.
    std::optional<Nanos> jittered(Nanos now, Duration interval) noexcept;

    // Moves a uniform random choice of min(k, size) items, in random order,
    // to the front of `items`; the rest stay behind in some order. One draw
    // per item chosen.
    template <class T>
    std::size_t choose_front(std::span<T> items, std::uint64_t k) noexcept {
        const std::size_t n = items.size();
        const std::size_t chosen = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
        for (std::size_t i = 0; i < chosen; ++i) std::swap(items[i], items[i + below(n - i)]);
        return chosen;
    }

    // The positions that choose_front would move to the front of `n`
    // items, in its order and with the same draws, without the items: for
    // choices from a long sequence that is not held in memory. Costs
    // O(min(k, n)) expected time and memory, whatever k is.
    std::vector<std::size_t> choose_positions(std::size_t n, std::uint64_t k);

private:
    explicit Rng(const std::array<std::uint64_t, 4>& state) noexcept : s_(state) {}

    std::array<std::uint64_t, 4> s_;
};

}  // namespace corvane::core
