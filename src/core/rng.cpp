#include "core/rng.hpp"

#include <bit>

namespace corvane::core {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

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
    // Only the places the swaps touched hold anything but their own number.
    std::vector<std::pair<std::size_t, std::size_t>> moved;
    const auto held = [&moved](std::size_t place) {
        for (const auto& [at, item] : moved)
            if (at == place) return item;
        return place;
    };
    const auto put = [&moved](std::size_t place, std::size_t item) {
        for (auto& [at, was] : moved)
            if (at == place) {
                was = item;
                return;
            }
        moved.emplace_back(place, item);
    };
    std::vector<std::size_t> out;
    out.reserve(chosen);
    for (std::size_t i = 0; i < chosen; ++i) {
        const std::size_t j = i + below(n - i);
        const std::size_t at_i = held(i);
        const std::size_t at_j = held(j);
        put(i, at_j);
        put(j, at_i);
        out.push_back(at_j);
    }
    return out;
}

std::optional<Nanos> Rng::jittered(Nanos now, Duration interval) noexcept {
    if (interval.is_zero()) return std::nullopt;
    return sat_add(now, below(interval.as_nanos()));
}

}  // namespace corvane::core
