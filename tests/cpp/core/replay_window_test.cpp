#include "core/replay_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::core {
namespace {

using Kind = ReplayVerdict::Kind;

constexpr Nanos kMs = kNanosPerMilli;
constexpr Nanos kSec = kNanosPerSecond;
constexpr std::uint64_t kWindowMs = 30'000;  // the window for a 10 s tcp_timeout

// A sealed packet as it arrives: "cv", version 1, flags, a 4-byte key id,
// the 24-byte nonce (stamp big-endian, then 16 bytes), padded to 48 bytes.
proto::Bytes sealed(std::uint64_t stamp, std::uint32_t tail = 0, std::uint8_t flags = 1, std::size_t size = 48) {
    proto::Bytes p = {'c', 'v', 1, flags, 0xAA, 0xBB, 0xCC, 0xDD};
    proto::put_u64(p, stamp);
    proto::put_u64(p, 0x0102030405060708);
    proto::put_u64(p, tail);
    p.resize(size, 0x5A);
    return p;
}

proto::Nonce nonce_of(std::uint64_t stamp, std::uint32_t tail = 0) {
    const proto::Bytes p = sealed(stamp, tail);
    proto::Nonce n;
    std::copy_n(p.begin() + 8, n.size(), n.begin());
    return n;
}

// A node that has joined, with no join pending, unless a test says otherwise.
struct Node {
    ReplayWindow window;
    Nanos now;
    bool join_pending = false;
    bool joined = true;
    std::uint64_t replays_dropped = 0;

    explicit Node(Nanos start, Duration tcp_timeout = Duration::from_secs(10), bool encrypted = true)
        : window(tcp_timeout, start, encrypted), now(start) {}

    ReplayVerdict check(const proto::Bytes& packet) const { return window.check(packet, now, join_pending, joined); }

    // The intake's order: check, then (the packet having opened) insert.
    Kind deliver(const proto::Bytes& packet) {
        const ReplayVerdict v = check(packet);
        if (v.kind == Kind::Stale || v.kind == Kind::Future) {
            ++replays_dropped;
            return v.kind;
        }
        if (!window.insert(v, now, join_pending, joined)) ++replays_dropped;
        return v.kind;
    }

    void advance_to(Nanos t) {
        now = std::max(now, t);
        window.advance(now);
    }

    std::uint64_t clock_ms() const { return window.local_ms(now); }
};

TEST(ReplayWindowSize, TwiceTheStreamTimeoutButAtLeastThirtySeconds) {
    struct Case {
        Duration tcp_timeout;
        Duration window;
    };
    const Duration max{~0ULL, 999'999'999};
    for (const Case& c :
         {Case{Duration{}, Duration::from_secs(30)}, Case{Duration::from_secs(10), Duration::from_secs(30)},
          Case{Duration{15, 1}, Duration{30, 2}}, Case{Duration::from_secs(20), Duration::from_secs(40)},
          Case{Duration{1ULL << 63, 0}, max}, Case{max, max}}) {
        EXPECT_EQ(ReplayWindow(c.tcp_timeout, 0, true).window(), c.window) << c.tcp_timeout.secs;
    }
}

TEST(ReplayWindowSize, DerivedMillisecondSpansSaturate) {
    struct Case {
        Duration tcp_timeout;
        std::uint64_t window_ms, ten_windows_ms, floor_span_ms;
    };
    constexpr std::uint64_t kMax = ~0ULL;
    const Case cases[] = {
        {Duration::from_secs(10), 30'000, 300'000, 330'000},
        // 30.0001 s: ten windows are 300.001 s, not ten times the rounded 30 s.
        {Duration{15, 50'000}, 30'000, 300'001, 330'001},
        // The window fits in milliseconds, ten of them do not.
        {Duration::from_secs(5'000'000'000'000'000), 10'000'000'000'000'000'000ULL, kMax, kMax},
        // Ten windows overflow a duration's seconds; a wrapping product would give 16 s.
        {Duration{0x3333333333333334, 0}, kMax, kMax, kMax},
        {Duration{kMax, 999'999'999}, kMax, kMax, kMax},
    };
    for (const Case& c : cases) {
        const ReplayWindow w(c.tcp_timeout, 0, true);
        EXPECT_EQ(w.window_ms(), c.window_ms) << c.tcp_timeout.secs;
        EXPECT_EQ(w.ten_windows_ms(), c.ten_windows_ms) << c.tcp_timeout.secs;
        EXPECT_EQ(w.floor_span_ms(), c.floor_span_ms) << c.tcp_timeout.secs;
    }
}

// A node at 100 s whose first packet, stamped at its own clock, has set the
// cutoff one window back.
class SettledNode : public ::testing::Test {
protected:
    static constexpr std::uint64_t kStart = 100'000;
    Node node{kStart * kMs};

    void SetUp() override {
        ASSERT_EQ(node.deliver(sealed(kStart, 999)), Kind::Fresh);
        ASSERT_EQ(node.window.cutoff(), kStart - kWindowMs);
        ASSERT_EQ(node.window.clock_offset(), 0u);
    }
};

TEST_F(SettledNode, VerdictTable) {
    struct Case {
        std::string what;
        proto::Bytes packet;
        Kind kind;
    };
    const std::uint64_t cutoff = kStart - kWindowMs;
    const Case cases[] = {
        {"47 bytes", sealed(kStart, 1, 1, 47), Kind::NotApplicable},
        {"bad magic",
         [] {
             auto p = sealed(kStart);
             p[1] = 'w';
             return p;
         }(),
         Kind::NotApplicable},
        {"sealed flag clear", sealed(kStart, 1, 0xFE), Kind::NotApplicable},
        {"other flags set too", sealed(kStart, 1, 0x03), Kind::Fresh},
        {"long packet", sealed(kStart, 1, 1, 1400), Kind::Fresh},
        {"at the clock", sealed(kStart, 1), Kind::Fresh},
        {"stamp zero", sealed(0, 1), Kind::Stale},
        {"one below the cutoff", sealed(cutoff - 1, 1), Kind::Stale},
        {"at the cutoff", sealed(cutoff, 1), Kind::Fresh},
        {"2^40 ahead", sealed(kStart + (1ULL << 40), 1), Kind::Fresh},
        {"2^40 + 1 ahead", sealed(kStart + (1ULL << 40) + 1, 1), Kind::Future},
        {"largest stamp", sealed(~0ULL, 1), Kind::Future},
        {"already seen", sealed(kStart, 999), Kind::Fresh},  // the check alone does not see repeats
    };
    for (const Case& c : cases) {
        const ReplayVerdict v = node.check(c.packet);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        if (v.kind == Kind::Fresh) {
            EXPECT_TRUE(std::equal(v.nonce.begin(), v.nonce.end(), c.packet.begin() + 8)) << c.what;
        }
    }
    EXPECT_EQ(node.window.size(), 1u);
    EXPECT_EQ(node.window.cutoff(), cutoff);
}

TEST_F(SettledNode, RepeatedPacketIsRefusedAtInsertion) {
    const proto::Bytes p = sealed(kStart + 5, 7);
    EXPECT_EQ(node.deliver(p), Kind::Fresh);
    EXPECT_EQ(node.replays_dropped, 0u);
    EXPECT_EQ(node.window.size(), 2u);

    const ReplayVerdict again = node.check(p);
    ASSERT_EQ(again.kind, Kind::Fresh);
    EXPECT_FALSE(node.window.insert(again, node.now, false, true));
    EXPECT_EQ(node.window.size(), 2u);
    EXPECT_EQ(node.window.clock_offset(), 5u);

    // Same stamp, other random bytes: a different packet.
    EXPECT_EQ(node.deliver(sealed(kStart + 5, 8)), Kind::Fresh);
    EXPECT_EQ(node.replays_dropped, 0u);
    EXPECT_EQ(node.window.size(), 3u);
}

TEST_F(SettledNode, VerdictsOtherThanFreshChangeNothing) {
    for (const ReplayVerdict& v : {ReplayVerdict::not_applicable(), ReplayVerdict::stale(), ReplayVerdict::future()}) {
        EXPECT_TRUE(node.window.insert(v, node.now, true, false));
    }
    EXPECT_EQ(node.window.size(), 1u);
    EXPECT_EQ(node.window.cutoff(), kStart - kWindowMs);
    EXPECT_EQ(node.window.clock_offset(), 0u);
}

TEST_F(SettledNode, SettledPullMovesOnlyTheFloor) {
    // 200 s ahead: within ten windows, so no jump, and a joined node keeps
    // its cutoff where the floor allows.
    EXPECT_EQ(node.deliver(sealed(kStart + 200'000)), Kind::Fresh);
    EXPECT_EQ(node.clock_ms(), kStart + 200'000);
    EXPECT_EQ(node.window.cutoff(), kStart - kWindowMs);
    EXPECT_EQ(node.window.last_jump(), std::nullopt);
}

TEST_F(SettledNode, JoiningPullTakesTheCutoffToOneWindow) {
    node.join_pending = true;
    EXPECT_EQ(node.deliver(sealed(kStart + 200'000)), Kind::Fresh);
    EXPECT_EQ(node.window.cutoff(), kStart + 200'000 - kWindowMs);
    // Nonces now below the cutoff are forgotten.
    EXPECT_EQ(node.window.size(), 1u);
}

TEST(ReplayWindow, FirstPacketBehindTheClockPrunesOnce) {
    Node node(500 * kSec);
    EXPECT_EQ(node.deliver(sealed(400'000, 1)), Kind::Fresh);
    EXPECT_EQ(node.window.cutoff(), 500'000 - kWindowMs);
    EXPECT_EQ(node.window.clock_offset(), 0u);
    // A nonce stamped below the new cutoff does not stay in the set.
    EXPECT_EQ(node.window.size(), 0u);
    EXPECT_EQ(node.check(sealed(400'000, 1)).kind, Kind::Stale);
}

TEST(ReplayWindow, PlaintextNodeNeverRefusesOrChanges) {
    Node node(5 * kMs, Duration::from_secs(10), false);
    for (std::uint64_t stamp : {0ULL, 5ULL, 1ULL << 50, ~0ULL}) {
        EXPECT_EQ(node.check(sealed(stamp)).kind, Kind::NotApplicable);
        EXPECT_TRUE(node.window.insert(ReplayVerdict::fresh(nonce_of(stamp)), node.now, false, false));
    }
    node.advance_to(10 * 3600 * kSec);
    EXPECT_EQ(node.window.clock_offset(), 0u);
    EXPECT_EQ(node.window.cutoff(), 0u);
    EXPECT_EQ(node.window.size(), 0u);
    EXPECT_EQ(node.window.last_jump(), std::nullopt);
    EXPECT_EQ(node.clock_ms(), node.now / kMs);
}

// A fresh node, a few milliseconds old, whose first packet comes from a peer
// three hours ahead.
class JumpedNode : public ::testing::Test {
protected:
    static constexpr std::uint64_t kPeer = 3 * 3600 * 1000;
    static constexpr std::uint64_t kTenWindows = 10 * kWindowMs;
    Node node{5 * kMs};

    void SetUp() override {
        node.joined = false;
        ASSERT_EQ(node.deliver(sealed(kPeer, 1)), Kind::Fresh);
        node.joined = true;
    }
};

TEST_F(JumpedNode, AdoptsThePeerClock) {
    EXPECT_EQ(node.clock_ms(), kPeer);
    EXPECT_EQ(node.window.clock_offset(), kPeer - 5);
    EXPECT_EQ(node.window.last_jump(), 5 * kMs);
    EXPECT_EQ(node.window.cutoff(), kPeer - kWindowMs);
    // A third node two windows behind that peer.
    EXPECT_EQ(node.check(sealed(kPeer - 2 * kWindowMs, 2)).kind, Kind::Stale);
}

TEST_F(JumpedNode, SettledNodeRefusesASecondJumpForOneWindow) {
    const auto jump_from = [&] { return sealed(node.clock_ms() + kTenWindows + 1, 3); };
    EXPECT_EQ(node.check(jump_from()).kind, Kind::Future);
    // Exactly ten windows ahead is no jump.
    EXPECT_EQ(node.check(sealed(node.clock_ms() + kTenWindows, 3)).kind, Kind::Fresh);

    node.advance_to(5 * kMs + 30 * kSec - 1);
    EXPECT_EQ(node.check(jump_from()).kind, Kind::Future);
    node.advance_to(5 * kMs + 30 * kSec);
    EXPECT_EQ(node.check(jump_from()).kind, Kind::Fresh);
}

TEST_F(JumpedNode, JoiningNodeFollowsASecondJump) {
    for (int variant = 0; variant < 2; ++variant) {
        // A join in progress, then a node that never joined.
        node.join_pending = variant == 0;
        node.joined = variant == 0;
        const std::uint64_t stamp = node.clock_ms() + kTenWindows + 1;
        EXPECT_EQ(node.deliver(sealed(stamp, 4 + variant)), Kind::Fresh);
        EXPECT_EQ(node.clock_ms(), stamp);
        EXPECT_EQ(node.window.cutoff(), stamp - kWindowMs);
    }
}

TEST(ReplayWindow, FullSetGivesUpItsOldestStamp) {
    Node node(100 * kSec);
    const std::uint64_t oldest = 80'000;
    // Three nonces share the oldest stamp; the rest spread over later ones.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(node.deliver(sealed(oldest, i)), Kind::Fresh);
    for (std::uint32_t i = 3; i < kReplayNonceCap; ++i)
        ASSERT_TRUE(
            node.window.insert(ReplayVerdict::fresh(nonce_of(oldest + 1 + i % 19'000, i)), node.now, false, true));
    ASSERT_EQ(node.window.size(), kReplayNonceCap);
    ASSERT_EQ(node.window.cutoff(), 100'000 - kWindowMs);

    EXPECT_EQ(node.deliver(sealed(90'000, 0xFFFFFFFF)), Kind::Fresh);
    EXPECT_EQ(node.window.cutoff(), oldest + 1);
    EXPECT_EQ(node.window.size(), kReplayNonceCap - 2);
    EXPECT_EQ(node.check(sealed(oldest, 0)).kind, Kind::Stale);
    EXPECT_EQ(node.check(sealed(oldest + 1, 3)).kind, Kind::Fresh);
}

TEST(ReplayWindow, FullSetWhereTheNewcomerIsTheOldest) {
    Node node(100 * kSec);
    for (std::uint32_t i = 0; i < kReplayNonceCap; ++i)
        ASSERT_TRUE(node.window.insert(ReplayVerdict::fresh(nonce_of(90'000, i)), node.now, false, true));
    // At the cutoff, below everything in the set: accepted, then given up.
    EXPECT_EQ(node.deliver(sealed(70'000, 1)), Kind::Fresh);
    EXPECT_EQ(node.window.size(), kReplayNonceCap);
    EXPECT_EQ(node.window.cutoff(), 70'001u);
}

TEST(ReplayWindowAdvance, RepeatedOrEarlierTimeChangesNothing) {
    Node node(100 * kSec);
    ASSERT_EQ(node.deliver(sealed(100'000)), Kind::Fresh);
    node.advance_to(101 * kSec);
    const std::uint64_t cutoff = node.window.cutoff();
    const Nanos last_now = node.window.last_now();
    EXPECT_EQ(cutoff, 71'000u);
    EXPECT_EQ(last_now, 101 * kSec);

    for (Nanos t : {101 * kSec, 100 * kSec, Nanos{0}}) {
        node.window.advance(t);
        EXPECT_EQ(node.window.cutoff(), cutoff);
        EXPECT_EQ(node.window.last_now(), last_now);
    }
}

TEST(ReplayWindowAdvance, SlideIsBoundedAndTheFloorCatchesUp) {
    Node node(1000 * kSec);
    ASSERT_EQ(node.deliver(sealed(1'000'000)), Kind::Fresh);
    ASSERT_EQ(node.window.cutoff(), 970'000u);

    // Five minutes: the slide moves half a window at most; the floor
    // (eleven windows back) is still below.
    node.advance_to(1300 * kSec);
    EXPECT_EQ(node.window.cutoff(), 985'000u);

    // Ten hours: the floor takes it to eleven windows below the clock.
    node.advance_to(1300 * kSec + 36'000 * kSec);
    EXPECT_EQ(node.window.cutoff(), node.clock_ms() - 330'000);

    // Small steps slide at twice the speed of time, up to one window back:
    // the gap of ten windows closes by one second per second.
    for (int i = 0; i < 299; ++i) node.advance_to(node.now + kSec);
    EXPECT_EQ(node.window.cutoff(), node.clock_ms() - kWindowMs - 1'000);
    node.advance_to(node.now + kSec);
    EXPECT_EQ(node.window.cutoff(), node.clock_ms() - kWindowMs);
}

TEST(ReplayWindowAdvance, SubMillisecondStepsKeepTheirRemainder) {
    Node node(100 * kSec);
    ASSERT_EQ(node.deliver(sealed(100'000)), Kind::Fresh);
    node.advance_to(node.now + 36'000 * kSec);
    const std::uint64_t lagging = node.clock_ms() - 330'000;
    ASSERT_EQ(node.window.cutoff(), lagging);
    // 2 x 0.6 ms is 1.2 ms: the doubling comes before rounding down.
    node.advance_to(node.now + 600'000);
    EXPECT_EQ(node.window.cutoff(), lagging + 1);
}

// A busy node steps its core for every datagram, garbage included, so steps
// may come far less than a millisecond apart. The slide must still add up:
// the cutoff closes a gap of ten windows and then trails the clock by one
// window, whatever the step.
TEST(ReplayWindowAdvance, ManySmallStepsStillSlideTheCutoff) {
    for (const Nanos step :
         {Nanos{100'000}, Nanos{250'000}, Nanos{400'000}, Nanos{499'999}, Nanos{700'000}, Nanos{1'300'000}}) {
        SCOPED_TRACE(step);
        Node node(100 * kSec);
        ASSERT_EQ(node.deliver(sealed(100'000)), Kind::Fresh);
        node.advance_to(node.now + 36'000 * kSec);
        ASSERT_EQ(node.window.cutoff(), node.clock_ms() - 330'000);

        // Ten windows of lag close at one second per second of steps.
        const Nanos until = node.now + 320 * kSec;
        while (node.now < until) node.advance_to(node.now + step);
        EXPECT_EQ(node.window.cutoff(), node.clock_ms() - kWindowMs);

        const Nanos later = node.now + 60 * kSec;
        while (node.now < later) {
            node.advance_to(node.now + step);
            ASSERT_GE(node.window.cutoff() + 1, node.clock_ms() - kWindowMs);
        }
        EXPECT_LE(node.window.cutoff(), node.clock_ms() - kWindowMs);
    }
}

TEST(ReplayWindowAdvance, HugeWindowNeverMovesTheCutoff) {
    // The window does not fit in milliseconds: no "one window back" exists.
    Node node(kNanosMax - 1000 * kSec, Duration{~0ULL, 0});
    node.joined = false;
    EXPECT_EQ(node.deliver(sealed(node.clock_ms() + (1ULL << 40))), Kind::Fresh);
    node.advance_to(kNanosMax);
    EXPECT_EQ(node.window.cutoff(), 0u);
    EXPECT_EQ(node.window.last_jump(), std::nullopt);
}

}  // namespace
}  // namespace corvane::core
