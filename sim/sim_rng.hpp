#pragma once

#include <cstdint>

namespace corvane::sim {

// The simulator's own randomness: SplitMix64. Every random choice of the
// network (latency, loss, duplication) and every seed handed to a core comes
// from one stream, so a run is fixed by its simulation seed.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform enough in [0, n) for a network model; 0 when n is 0. The bias
    // of the plain multiply-shift is below 2^-40 for every bound used here.
    std::uint64_t below(std::uint64_t n) noexcept {
        if (n == 0) return 0;
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }

    // True with probability p. Certain outcomes draw nothing, so a lossless
    // link spends no randomness on loss.
    bool chance(double p) noexcept {
        if (p <= 0.0) return false;
        if (p >= 1.0) return true;
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
    }

private:
    std::uint64_t state_;
};

}  // namespace corvane::sim
