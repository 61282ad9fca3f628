/*
 * Checks the suspicion timeout arithmetic against worked numbers: fixed-point logarithms, timeouts
 * derived from the cluster size, deadlines that fall as distinct confirmers arrive, and saturation
 * at the largest representable values. Suspicion::timeouts starts a suspicion with no accuser,
 * accused_by starts one with an accuser, and confirm adds a name, returning false for a repeat.
 * With example_settings the minimum is 4 s until the size passes 10, the maximum is six minimums
 * once k is above zero, and confirmations move the deadline from the maximum down to the minimum.
 */
#include "core/suspicion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace corvane::core {
namespace {

// One second in Nanos.
constexpr Nanos kSec = kNanosPerSecond;
// The fixed-point unit: log2fx(2) returns it, so logarithms carry 32 fractional bits.
constexpr std::uint64_t kOne = std::uint64_t{1} << 32;

// One-second probes, a minimum of four intervals, a maximum of six minimums, up to three
// confirmations, dynamic shrinking on.
SuspicionSettings example_settings() {
    return {.probe_interval = Duration::from_secs(1),
            .suspicion_mult = 4,
            .suspicion_max_mult = 6,
            .expected_confirmations = 3,
            .dynamic_suspicion = true};
}

proto::ByteView name(const std::string& s) { return proto::as_bytes(s); }

TEST(FixedPointLog, ExactPowersAndKnownValues) {
    // Zero and one both give 0.
    EXPECT_EQ(log2fx(0), 0u);
    EXPECT_EQ(log2fx(1), 0u);
    EXPECT_EQ(log2fx(2), kOne);
    EXPECT_EQ(log2fx(1024), 10 * kOne);
    EXPECT_EQ(log2fx(std::uint64_t{1} << 63), 63 * kOne);
    EXPECT_EQ(log10fx(1), 0u);
    EXPECT_EQ(log10fx(10), kOne + 1);  // the rounded-up constant shows
    EXPECT_EQ(log10fx(100), 2 * kOne + 3);
}

TEST(FixedPointLog, CloseToTheRealLogarithmEverywhere) {
    for (std::uint64_t x : {3ULL, 5ULL, 7ULL, 11ULL, 1000ULL, 123'456'789ULL, (1ULL << 62) + 12345, ~0ULL}) {
        // The real log2 scaled by the fixed-point unit; the tolerance is relative plus two units.
        const double want = std::log2(static_cast<double>(x)) * static_cast<double>(kOne);
        EXPECT_NEAR(static_cast<double>(log2fx(x)), want, want * 1e-12 + 2) << x;
    }
    // Truncated, never rounded up: 2^64 - 1 stays below 64.
    EXPECT_LT(log2fx(~0ULL), 64 * kOne);
}

TEST(SuspicionTimeouts, WorkedNumbers) {
    struct Case {
        std::uint64_t n;
        Nanos min, max;
        std::uint32_t k;
    };
    // Up to n = 10 the minimum is 4 s; beyond, it is 4 s times log10 n, so n = 11 gives 4 × 1.0414
    // ≈ 4,165,570,741 ns and n = 100 gives 8 s plus 2 ns from the rounded-up log10 constant. k is
    // 0 below 3, 1 at 3 and capped at 3 by 10; with k = 0 the maximum equals the minimum.
    const Case cases[] = {
        {0, 4 * kSec, 4 * kSec, 0},
        {1, 4 * kSec, 4 * kSec, 0},
        {2, 4 * kSec, 4 * kSec, 0},
        {3, 4 * kSec, 24 * kSec, 1},
        {10, 4 * kSec, 24 * kSec, 3},
        {11, 4'165'570'741, 6 * 4'165'570'741ULL, 3},
        {100, 8'000'000'002, 6 * 8'000'000'002ULL, 3},
    };
    for (const Case& c : cases) {
        const Suspicion s = Suspicion::timeouts(example_settings(), c.n, 0);
        EXPECT_EQ(s.min_timeout().as_nanos(), c.min) << "n " << c.n;
        EXPECT_EQ(s.max_timeout().as_nanos(), c.max) << "n " << c.n;
        EXPECT_EQ(s.k(), c.k) << "n " << c.n;
        // With no confirmations and a start of 0, the deadline is the maximum.
        EXPECT_EQ(s.deadline(), c.max) << "n " << c.n;
        EXPECT_TRUE(s.confirmers().empty());
    }
}

TEST(SuspicionTimeouts, DeadlineCountsFromStart) {
    const Suspicion s = Suspicion::timeouts(example_settings(), 10, 1000 * kSec);
    EXPECT_EQ(s.start(), 1000 * kSec);
    // The 1000 s start plus the 24 s maximum.
    EXPECT_EQ(s.deadline(), 1024 * kSec);
}

TEST(SuspicionConfirm, EachIndependentConfirmationShortensTheTimeout) {
    Suspicion s = Suspicion::accused_by(example_settings(), 10, 0, name("accuser"));
    // The accuser is a confirmer (see the list below) but shortens nothing.
    EXPECT_EQ(s.deadline(), 24 * kSec);
    EXPECT_TRUE(s.confirm(name("b")));
    // The numbers fit max − (max − min) × log(c + 1) / log(k + 1) for c confirmations: with 24 s,
    // 4 s and k = 3, one gives 24 − 20 × ½ = 14 s, two give 24 − 20 × log 3 / log 4 ≈ 8.15 s,
    // three reach 4 s.
    EXPECT_EQ(s.deadline(), 14 * kSec);
    EXPECT_TRUE(s.confirm(name("c")));
    EXPECT_EQ(s.deadline(), 8'150'374'998u);
    EXPECT_TRUE(s.confirm(name("d")));
    EXPECT_EQ(s.deadline(), 4 * kSec);
    EXPECT_TRUE(s.confirm(name("e")));
    // Confirmations beyond k are recorded, but the deadline stays at the minimum.
    EXPECT_EQ(s.deadline(), 4 * kSec);

    // Repeats, the accuser included, are refused and move nothing.
    EXPECT_FALSE(s.confirm(name("accuser")));
    EXPECT_FALSE(s.confirm(name("c")));
    EXPECT_EQ(s.deadline(), 4 * kSec);
    ASSERT_EQ(s.confirmers().size(), 5u);
    EXPECT_EQ(proto::as_text(s.confirmers().front()), "accuser");
    EXPECT_EQ(proto::as_text(s.confirmers().back()), "e");
}

TEST(SuspicionConfirm, DuplicatesAreComparedByExactBytes) {
    Suspicion s = Suspicion::accused_by(example_settings(), 10, 0, name("node"));
    EXPECT_FALSE(s.confirm(name("node")));
    EXPECT_EQ(s.deadline(), 24 * kSec);
    // A prefix, an extension and an empty name are all different names.
    EXPECT_TRUE(s.confirm(name("nod")));
    EXPECT_TRUE(s.confirm(name("node2")));
    EXPECT_TRUE(s.confirm(name("")));
    EXPECT_FALSE(s.confirm(name("")));
    EXPECT_EQ(s.confirmers().size(), 4u);
}

TEST(SuspicionConfirm, WithoutAnAccuserTheFirstConfirmerIsNotAConfirmation) {
    Suspicion s = Suspicion::timeouts(example_settings(), 10, 0);
    EXPECT_TRUE(s.confirm(name("a")));
    EXPECT_EQ(s.deadline(), 24 * kSec);
    EXPECT_TRUE(s.confirm(name("b")));
    EXPECT_EQ(s.deadline(), 14 * kSec);
}

TEST(SuspicionConfirm, StaticTimeoutIgnoresConfirmations) {
    SuspicionSettings settings = example_settings();
    settings.dynamic_suspicion = false;
    for (std::uint64_t n : {1ULL, 3ULL, 10ULL}) {
        Suspicion s = Suspicion::accused_by(settings, n, 0, name("a"));
        // Without dynamic shrinking min equals max, 4 s for every size here.
        EXPECT_EQ(s.min_timeout(), s.max_timeout());
        EXPECT_EQ(s.deadline(), 4 * kSec);
        EXPECT_TRUE(s.confirm(name("b")));
        EXPECT_EQ(s.deadline(), 4 * kSec);
    }
}

TEST(SuspicionConfirm, ConfirmationCanMoveTheDeadlineIntoThePast) {
    // Started at 100 s; the caller is already at 120 s when the timeout drops to 4 s.
    Suspicion s = Suspicion::accused_by(example_settings(), 10, 100 * kSec, name("a"));
    for (const char* n : {"b", "c", "d"}) EXPECT_TRUE(s.confirm(name(n)));
    // Three confirmations bring it to start + 4 s, already behind the caller's 120 s; confirm does
    // not clamp it to the present.
    EXPECT_EQ(s.deadline(), 104 * kSec);
    EXPECT_LT(s.deadline(), 120 * kSec);
}

TEST(SuspicionSaturation, AbsurdSettingsMeanNever) {
    SuspicionSettings settings = example_settings();
    settings.probe_interval = Duration{~0ULL, 999'999'999};
    settings.suspicion_mult = ~0U;
    settings.suspicion_max_mult = ~0U;
    settings.expected_confirmations = ~0U;

    Suspicion s = Suspicion::accused_by(settings, ~0ULL, 5, name("a"));
    // The minimum saturates at kNanosMax while the maximum stays the exact duration.
    EXPECT_EQ(s.min_timeout().as_nanos(), kNanosMax);
    EXPECT_EQ(s.max_timeout(), (Duration{~0ULL, 999'999'999}));
    EXPECT_EQ(s.k(), ~0U);
    EXPECT_EQ(s.deadline(), kNanosMax);
    EXPECT_TRUE(s.confirm(name("b")));
    EXPECT_EQ(s.deadline(), kNanosMax);
}

TEST(SuspicionSaturation, MaximumBeyondSixtyFourBitsOfNanoseconds) {
    // min = 4e18 ns fits in 64 bits, six times it does not: the maximum stays
    // exact as a duration, the deadline saturates, and confirmations still
    // step down from the exact maximum.
    SuspicionSettings settings = example_settings();
    settings.probe_interval = Duration::from_secs(1'000'000'000);
    // n = 9 keeps the log factor at one, so min = 4 × 10^9 s and max = 24 × 10^9 s, whose
    // nanoseconds exceed 64 bits.
    Suspicion s = Suspicion::accused_by(settings, 9, 0, name("a"));
    EXPECT_EQ(s.min_timeout(), Duration::from_secs(4'000'000'000));
    EXPECT_EQ(s.max_timeout(), Duration::from_secs(24'000'000'000));
    EXPECT_EQ(s.deadline(), kNanosMax);
    EXPECT_TRUE(s.confirm(name("b")));
    // The same 14/24 step as with one-second probes, now in nanoseconds.
    EXPECT_EQ(s.deadline(), 14'000'000'000'000'000'000ULL);
    EXPECT_TRUE(s.confirm(name("c")));
    EXPECT_EQ(s.deadline(), 8'150'374'997'407'197'953ULL);  // the ratio's 2^-32 steps show at this scale
    EXPECT_TRUE(s.confirm(name("d")));
    EXPECT_EQ(s.deadline(), 4'000'000'000'000'000'000ULL);
}

TEST(SuspicionSaturation, HugeStartSaturates) {
    // A start one second below kNanosMax plus the 24 s maximum would overflow, so the deadline
    // saturates.
    const Suspicion s = Suspicion::timeouts(example_settings(), 10, kNanosMax - kSec);
    EXPECT_EQ(s.deadline(), kNanosMax);
}

}  // namespace
}  // namespace corvane::core
