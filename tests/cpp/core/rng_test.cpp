#include "core/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace corvane::core {
namespace {

// A plain re-implementation of the published algorithms, written apart from
// the code under test so that both have to agree.
struct SplitMix64 {
    std::uint64_t x;
    std::uint64_t next() {
        x += 0x9E3779B97F4A7C15;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
};

struct Xoshiro256ss {
    std::array<std::uint64_t, 4> s;

    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    static Xoshiro256ss seeded(std::uint64_t seed) {
        SplitMix64 sm{seed};
        Xoshiro256ss x{{sm.next(), sm.next(), sm.next(), sm.next()}};
        x.next();
        return x;
    }
};

TEST(RngReference, SplitMixAndXoshiroMatchPublishedVectors) {
    // Guards the reference itself before it judges the code.
    SplitMix64 sm{0};
    EXPECT_EQ(sm.next(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(sm.next(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(sm.next(), 0x06c45d188009454fULL);
    EXPECT_EQ(sm.next(), 0xf88bb8a8724c81ecULL);

    Xoshiro256ss x{{1, 2, 3, 4}};
    EXPECT_EQ(x.next(), 11520u);
    EXPECT_EQ(x.next(), 0u);
    EXPECT_EQ(x.next(), 1509978240u);
    EXPECT_EQ(x.next(), 1215971899390074240u);
}

TEST(Rng, SeedZeroKnownAnswers) {
    // State = the four SplitMix64 outputs of seed 0; the first output is dropped.
    Rng rng = Rng::from_seed(0);
    EXPECT_EQ(rng.next_u64(), 0xbf6e1f784956452aULL);
    EXPECT_EQ(rng.next_u64(), 0x1a5f849d4933e6e0ULL);
    EXPECT_EQ(rng.next_u64(), 0x6aa594f1262d2d2cULL);
}

TEST(Rng, MatchesReferenceForManySeeds) {
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0x0123456789abcdefULL, ~0ULL}) {
        Rng rng = Rng::from_seed(seed);
        Xoshiro256ss ref = Xoshiro256ss::seeded(seed);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next_u64(), ref.next()) << "seed " << seed << " draw " << i;
    }
}

TEST(Rng, DistinctSeedsDiverge) { EXPECT_NE(Rng::from_seed(1).next_u64(), Rng::from_seed(2).next_u64()); }

// Lemire's method without the shortcut: reject every low product below
// (2^64 - n) mod n. Counts the draws so the test can see rejections happen.
std::uint64_t reference_below(Xoshiro256ss& x, std::uint64_t n, int& draws) {
    const std::uint64_t threshold = (0 - n) % n;
    for (;;) {
        ++draws;
        const unsigned __int128 m = static_cast<unsigned __int128>(x.next()) * n;
        if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
    }
}

TEST(RngBelow, MatchesReferenceIncludingRejections) {
    // For n = 2^63 + 1 almost half of all draws fall in the rejected zone.
    const std::vector<std::uint64_t> bounds = {1, 2, 3, 6, 1000, (1ULL << 63) + 1, ~0ULL, (1ULL << 63) + 1};
    Rng rng = Rng::from_seed(7);
    Xoshiro256ss ref = Xoshiro256ss::seeded(7);
    int draws = 0;
    int calls = 0;
    for (int round = 0; round < 200; ++round) {
        for (std::uint64_t n : bounds) {
            const std::uint64_t got = rng.below(n);
            ASSERT_EQ(got, reference_below(ref, n, draws)) << "n " << n;
            ASSERT_LT(got, n);
            ++calls;
        }
    }
    EXPECT_GT(draws, calls) << "the rejection loop was never exercised";
    // Both generators consumed exactly the same number of draws.
    EXPECT_EQ(rng.next_u64(), ref.next());
}

TEST(RngBelow, OneAlwaysGivesZero) {
    Rng rng = Rng::from_seed(3);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.below(1), 0u);
}

TEST(RngBelow, RoughlyUniform) {
    // Deterministic for the seed; the bounds are about six standard deviations wide.
    constexpr int kDraws = 60'000;
    constexpr std::uint64_t kBuckets = 6;
    std::array<int, kBuckets> counts{};
    Rng rng = Rng::from_seed(12345);
    for (int i = 0; i < kDraws; ++i) ++counts[rng.below(kBuckets)];
    for (int c : counts) {
        EXPECT_GT(c, kDraws / 6 - 550);
        EXPECT_LT(c, kDraws / 6 + 550);
    }

    // A bound that is not a power of two and spans the top bits: both halves get hits.
    int upper = 0;
    const std::uint64_t n = 3 * (1ULL << 62);
    for (int i = 0; i < 3000; ++i) upper += rng.below(n) >= n / 2 ? 1 : 0;
    EXPECT_GT(upper, 1300);
    EXPECT_LT(upper, 1700);
}

TEST(RngJittered, ZeroIntervalIsOffAndDrawsNothing) {
    Rng a = Rng::from_seed(99);
    Rng b = Rng::from_seed(99);
    EXPECT_EQ(a.jittered(5, Duration{}), std::nullopt);
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(RngJittered, AddsOneBoundedDraw) {
    Rng a = Rng::from_seed(5);
    Rng b = Rng::from_seed(5);
    const Duration interval{2, 500};
    const auto t = a.jittered(1000, interval);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, 1000 + b.below(interval.as_nanos()));
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(RngJittered, SaturatesNearTheEndOfTime) {
    Rng rng = Rng::from_seed(1);
    for (int i = 0; i < 50; ++i) {
        const auto t = rng.jittered(kNanosMax - 10, Duration::from_secs(1));
        ASSERT_TRUE(t.has_value());
        EXPECT_GE(*t, kNanosMax - 10);
    }
}

// choose_positions stands in for choose_front over a list that is never
// made; it keeps only the places the swaps moved, or all of them when most
// are chosen. Either way the picks and the draws spent must be the same.
TEST(RngPositionsTest, DrawLikeChooseFrontOverTheSameItems) {
    const std::uint64_t kAll = ~std::uint64_t{0};
    for (const auto& [n, k] : std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 3},
                                                                                 {1, 3},
                                                                                 {2, 3},
                                                                                 {3, 3},
                                                                                 {10, 3},
                                                                                 {10, 10},
                                                                                 {1000, 5},
                                                                                 {7, 0},
                                                                                 {0, kAll},
                                                                                 {20'000, kAll},
                                                                                 {20'000, 20'000},
                                                                                 {20'000, 19'999},
                                                                                 {20'000, 2'499},
                                                                                 {20'000, 2'500},
                                                                                 {100'000, 3},
                                                                                 {100'000, 12'499},
                                                                                 {100'000, 99'000},
                                                                                 {1 << 20, 40'000}}) {
        Rng a = Rng::from_seed(n * 31 + k);
        Rng b = Rng::from_seed(n * 31 + k);
        std::vector<std::size_t> items(n);
        std::iota(items.begin(), items.end(), 0);
        const std::size_t chosen = a.choose_front(std::span(items), k);
        const auto positions = b.choose_positions(n, k);
        ASSERT_EQ(positions.size(), chosen);
        EXPECT_TRUE(std::equal(positions.begin(), positions.end(), items.begin())) << n << " " << k;
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
}

}  // namespace
}  // namespace corvane::core
