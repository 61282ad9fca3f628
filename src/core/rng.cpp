// xoshiro256** seeded through SplitMix64, its bounded draw, and the choice
// of k of n positions that stands in for a shuffle of a list never made.
#include "core/rng.hpp"

#include <bit>
#include <numeric>

namespace corvane::core {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

// choose_positions holds all n items when n is at most this many times k:
// an array of n costs no more than the sparse map of the places moved.
constexpr std::size_t kDenseFactor = 8;

// The places of a partial shuffle that hold another item than their own
// number, in open addressing. Each swap touches two places, and the table
// is made for all of them at the start at most half full, so it never
// grows and the references it hands out stay valid.
class DisplacedPositions {
public:
    explicit DisplacedPositions(std::size_t swaps)
        : mask_(std::bit_ceil(std::max<std::size_t>(4 * swaps, 8)) - 1),
          places_(mask_ + 1, kUnused),
          items_(mask_ + 1) {}

    // The item at `place`, which is `place` itself until a swap moved it.
    std::size_t& held(std::size_t place) noexcept {
        std::size_t at = static_cast<std::size_t>((place * kGolden) >> 32) & mask_;
        while (places_[at] != place) {
            if (places_[at] == kUnused) {
                places_[at] = place;
                items_[at] = place;
                break;
            }
            at = (at + 1) & mask_;
        }
        return items_[at];
    }

private:
    static constexpr std::size_t kUnused = SIZE_MAX;

    std::size_t mask_;
    std::vector<std::size_t> places_;
    std::vector<std::size_t> items_;
};

}  // namespace

Rng Rng::from_seed(std::uint64_t seed) noexcept {
    std::array<std::uint64_t, 4> state{};
    for (std::uint64_t i = 0; i < state.size(); ++i) {
        std::uint64_t z = seed + (i + 1) * kGolden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        state[i] = z ^ (z >> 31);
    }
    Rng rng(state);
    rng.next_u64();
    return rng;
}

std::uint64_t Rng::next_u64() noexcept {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

std::uint64_t Rng::below(std::uint64_t n) noexcept {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    auto lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
        // (2^64 - n) mod n: the count of low products that would favour some
        // results; only a low product below n can be one of them.
        const std::uint64_t threshold = (0 - n) % n;
        while (lo < threshold) {
            m = static_cast<unsigned __int128>(next_u64()) * n;
            lo = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::vector<std::size_t> Rng::choose_positions(std::size_t n, std::uint64_t k) {
    const std::size_t chosen = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
    if (n / kDenseFactor <= chosen) {
        // Most of the items are chosen anyway: hold them all.
        std::vector<std::size_t> items(n);
        std::iota(items.begin(), items.end(), std::size_t{0});
        items.resize(choose_front(std::span(items), chosen));
        return items;
    }
    // Only the places the swaps touched hold anything but their own number.
    DisplacedPositions moved(chosen);
    std::vector<std::size_t> out;
    out.reserve(chosen);
    for (std::size_t i = 0; i < chosen; ++i) {
        const std::size_t j = i + below(n - i);
        std::size_t& at_i = moved.held(i);
        std::size_t& at_j = moved.held(j);
        std::swap(at_i, at_j);
        out.push_back(at_i);
    }
    return out;
}

std::optional<Nanos> Rng::jittered(Nanos now, Duration interval) noexcept {
    if (interval.is_zero()) return std::nullopt;
    return sat_add(now, below(interval.as_nanos()));
}

}  // namespace corvane::core
