// Building a core: refusals, the first deadlines, the starting state, the
// key reads and the earliest deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::bytes_of;
using testing::CoreHarness;
using testing::kSeed;
using testing::kStart;

// Builds a core with the fixture's identity, start time and seed unless a test passes its own. The
// keystream seed is always the fixture default.
Result<std::unique_ptr<Core>, ConfigError> build(CoreConfig config, LocalIdentity identity = testing::local_identity(),
                                                 Nanos now = kStart, std::uint64_t seed = kSeed) {
    return Core::create(std::move(config), std::move(identity), now, seed, testing::keystream_seed());
}

// The lan settings accept 512 bytes of metadata, and the 513-byte refusal case below fails. The
// metadata is kept whole both on the local record and in the first member info.
TEST(CoreCreateTest, MetadataUpToTheLimitIsAccepted) {
    auto identity = testing::local_identity();
    identity.meta = Bytes(512, 0x41);
    const auto made = build(testing::lan(), std::move(identity));
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->local().meta.size(), 512u);
    EXPECT_EQ((*made)->member_infos()[0].meta.size(), 512u);
}

// One way to break otherwise valid settings or identity, plus the exact field and reason that
// create must report. The label names the generated test case.
struct RefusalCase {
    const char* label;
    void (*change)(CoreConfig&, LocalIdentity&);
    std::string_view field;
    std::string_view reason;
};

class CoreRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Starts from valid lan settings and the fixture identity, so only the case's change can cause the
// refusal. Field and reason are compared as exact strings, so rewording either message fails this
// test.
TEST_P(CoreRefusalTest, FailsWithTheFixedError) {
    const RefusalCase& c = GetParam();
    CoreConfig config = testing::lan();
    LocalIdentity identity = testing::local_identity();
    c.change(config, identity);
    const auto made = build(std::move(config), std::move(identity));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().field, c.field);
    EXPECT_EQ(made.error().reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreRefusalTest,
                         ::testing::Values(RefusalCase{"MetaOneByteTooLong",
                                                       [](CoreConfig&, LocalIdentity& i) { i.meta = Bytes(513, 0x41); },
                                                       "meta", "must be at most max_meta_bytes"},
                                           // An empty key list is a settings fault, caught before any codec.
                                           RefusalCase{"EmptyKeyList",
                                                       [](CoreConfig& c, LocalIdentity&) { c.security.emplace(); },
                                                       "security", "needs at least one key"},
                                           // Settings faults come back unchanged, before the metadata check.
                                           RefusalCase{"SettingsFaultFirst",
                                                       [](CoreConfig& c, LocalIdentity& i) {
                                                           // An equal timeout and interval breaks the "below"
                                                           // rule. The metadata is also made too long, yet the
                                                           // expected error still names probe_timeout, which
                                                           // pins the order of the two checks.
                                                           c.probe_timeout = c.probe_interval;
                                                           i.meta = Bytes(513, 0x41);
                                                       },
                                                       "probe_timeout", "must be positive and below probe_interval"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A fresh core knows no other member, has no probe in flight, holds no suspicions and has zero
// stats. It has already queued one broadcast, about itself. Its millisecond clock is kStart
// divided by kNanosPerMilli, so 5000 for a 5-second start.
TEST(CoreCreateTest, StartingState) {
    CoreHarness h;
    Core& core = h.core();
    EXPECT_EQ(core.now(), kStart);
    EXPECT_EQ(core.local().name, bytes_of("local"));
    EXPECT_EQ(core.local().address, addr(1));
    EXPECT_EQ(core.local().generation, testing::kLocalGeneration);
    EXPECT_EQ(core.local().incarnation, 0u);
    EXPECT_EQ(core.local().state, MemberState::Alive);
    EXPECT_EQ(core.local().state_changed, kStart);
    EXPECT_EQ(core.local().version_min, 1);
    EXPECT_EQ(core.local().version_max, 1);
    EXPECT_EQ(core.table().size(), 0u);
    EXPECT_FALSE(core.probe().in_flight());
    EXPECT_EQ(core.local_health(), 0u);
    EXPECT_TRUE(core.suspicions().empty());
    EXPECT_FALSE(core.joined());
    EXPECT_EQ(core.stats(), Stats{});
    EXPECT_FALSE(core.next_effect().has_value());
    EXPECT_FALSE(core.next_output().has_value());
    EXPECT_EQ(core.clock_ms(), kStart / kNanosPerMilli);
    EXPECT_EQ(core.broadcasts().size(), 1u);
    EXPECT_TRUE(testing::queued(core, "local"));
    EXPECT_EQ(core.config().security, std::nullopt);
    EXPECT_TRUE(core.key_ids().empty());
}

// Replays create's draws with a fresh Rng from the same seed: probe, then gossip, each uniform
// below its interval, then jittered push-pull, then jittered reconnect. Reordering the draws
// inside create shifts every later deadline and fails this test for all three seeds.
TEST(CoreCreateTest, FirstDeadlinesAreDrawnInOrderFromTheSeed) {
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, kSeed}) {
        SCOPED_TRACE(seed);
        CoreHarness h(false, kStart, seed);
        const CoreConfig& c = h->config();
        Rng rng = Rng::from_seed(seed);
        const Nanos probe = kStart + rng.below(c.probe_interval.as_nanos());
        const Nanos gossip = kStart + rng.below(c.gossip_interval.as_nanos());
        const auto push_pull = rng.jittered(kStart, c.push_pull_interval);
        const auto reconnect = rng.jittered(kStart, c.reconnect_interval);
        EXPECT_EQ(h->next_probe_tick(), probe);
        EXPECT_EQ(h->gossip_deadline(), gossip);
        EXPECT_EQ(h->push_pull_deadline(), push_pull);
        EXPECT_EQ(h->reconnect_deadline(), reconnect);

        // Same settings, identity, time and seed: same deadlines.
        CoreHarness twin(false, kStart, seed);
        EXPECT_EQ(twin->next_probe_tick(), h->next_probe_tick());
        EXPECT_EQ(twin->gossip_deadline(), h->gossip_deadline());
        EXPECT_EQ(twin->push_pull_deadline(), h->push_pull_deadline());
        EXPECT_EQ(twin->reconnect_deadline(), h->reconnect_deadline());
    }
}

// Turning tcp_fallback_ping off as well lets the loop below require that no OpenStream effect ever
// appears.
TEST(CoreCreateTest, ZeroPushPullIntervalLeavesThatTimerOffWithoutADraw) {
    auto config = testing::lan();
    config.push_pull_interval = Duration{};
    config.tcp_fallback_ping = false;
    CoreHarness h(std::move(config), testing::local_identity());
    EXPECT_EQ(h->push_pull_deadline(), std::nullopt);
    // The reconnect deadline takes the draw push-pull did not make.
    Rng rng = Rng::from_seed(kSeed);
    rng.below(h->config().probe_interval.as_nanos());
    rng.below(h->config().gossip_interval.as_nanos());
    EXPECT_EQ(h->reconnect_deadline(), rng.jittered(kStart, h->config().reconnect_interval));

    // A live member that answers every probe: no stream is ever opened.
    h.add_member("a", addr(2));
    // Steps from deadline to deadline until 100 seconds have passed, capped at 5000 steps. Taking
    // the max with now keeps a past deadline from giving a negative step. Acking every unacked
    // probe keeps member a healthy.
    for (int step = 0; step < 5000 && h.now() < kStart + 100 * kNanosPerSecond; ++step) {
        h.advance(std::max<Nanos>(h->next_deadline(), h.now()) - h.now());
        h.tick();
        if (h->probe().in_flight() && !h->probe().acked) h.deliver(addr(2), proto::Message{proto::Ack{h->probe().seq}});
        for (const auto& e : h.drain_effects())
            ASSERT_FALSE(std::holds_alternative<effect::OpenStream>(e)) << "at " << h.now();
    }
    // Shows the loop stopped on the time limit, not on the step cap.
    EXPECT_GE(h.now(), kStart + 100 * kNanosPerSecond);
    EXPECT_EQ(h->stats().push_pulls, 0u);
}

// Only the reconnect timer is switched off; push-pull keeps its deadline.
TEST(CoreCreateTest, ZeroReconnectIntervalLeavesThatTimerOff) {
    auto config = testing::lan();
    config.reconnect_interval = Duration{};
    CoreHarness h(std::move(config), testing::local_identity());
    EXPECT_EQ(h->reconnect_deadline(), std::nullopt);
    EXPECT_TRUE(h->push_pull_deadline().has_value());
}

// A stream timeout and the replay window it should give: twice the timeout, but never under 30
// seconds. So 10 gives 30, 20 gives 40 and 1 gives 30.
struct WindowCase {
    std::uint64_t tcp_timeout_secs;
    std::uint64_t window_secs;
};

class ReplayWindowSizeTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowSizeTest, IsTwiceTheStreamTimeoutAndAtLeastThirtySeconds) {
    auto config = testing::lan(true);
    config.tcp_timeout = Duration::from_secs(GetParam().tcp_timeout_secs);
    CoreHarness h(std::move(config), testing::local_identity());
    EXPECT_EQ(h->replay().window(), Duration::from_secs(GetParam().window_secs));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayWindowSizeTest,
                         ::testing::Values(WindowCase{10, 30}, WindowCase{20, 40}, WindowCase{1, 30}));

// The keys are given out of fill order, so matching ids prove that the codec keeps the list's
// order rather than sorting it.
TEST(CoreCreateTest, KeysMoveIntoTheCodecInTheirOrder) {
    auto config = testing::lan();
    std::vector<proto::Key> keys;
    keys.push_back(testing::filled_key(0x22));
    keys.push_back(testing::filled_key(0x11));
    keys.push_back(testing::filled_key(0x33));
    config.security = std::move(keys);
    CoreHarness h(std::move(config), testing::local_identity());

    const std::vector<proto::KeyId> expected{proto::key_id(testing::filled_key(0x22)),
                                             proto::key_id(testing::filled_key(0x11)),
                                             proto::key_id(testing::filled_key(0x33))};
    EXPECT_EQ(h->key_ids(), expected);
    // The core's copy of the settings holds no key, but still says "keyed".
    ASSERT_TRUE(h->config().security.has_value());
    EXPECT_TRUE(h->config().security->empty());

    // The keyring view reports the same key ids, in the same order.
    const proto::KeyringView view = h->keyring_view();
    ASSERT_TRUE(view.key_ids.has_value());
    EXPECT_EQ(*view.key_ids, expected);
}

// Without keys, the view carries no key ids. Its label hash prefix equals the start of the peer
// codec's hash, which is built from the same cluster label.
TEST(CoreCreateTest, KeyringViewInPlaintextCarriesTheLabelHashOnly) {
    CoreHarness h;
    const proto::KeyringView view = h->keyring_view();
    EXPECT_FALSE(view.key_ids.has_value());
    const auto& hash = h.codec().label_hash();
    EXPECT_TRUE(std::equal(view.label_hash_prefix.begin(), view.label_hash_prefix.end(), hash.begin()));
}

// A broadcast is queued at start, so the gossip deadline counts. next_deadline is then the plain
// minimum of all four timers. The lan settings enable push-pull and reconnect, so both optionals
// can be dereferenced.
TEST(NextDeadlineTest, AtStartIsTheEarliestTimer) {
    CoreHarness h;
    ASSERT_FALSE(h->broadcasts().empty());
    const Nanos expected =
        std::min({h->next_probe_tick(), h->gossip_deadline(), *h->push_pull_deadline(), *h->reconnect_deadline()});
    EXPECT_EQ(h->next_deadline(), expected);
}

TEST(NextDeadlineTest, EmptyQueueIgnoresEvenAPastGossipDeadline) {
    // Find a seed whose first gossip round comes before the first probe,
    // so that the gossip deadline would win if it counted.
    std::uint64_t seed = 1;
    // Tries seeds 1, 2, 3 and so on, and stops at the first one whose gossip deadline comes before
    // its first probe tick.
    for (;; ++seed) {
        CoreHarness probe_seed(true, kStart, seed);
        if (probe_seed->gossip_deadline() < probe_seed->next_probe_tick()) break;
    }
    // Keyed settings let flush_broadcasts send to addr(200), which is not a member.
    CoreHarness h(true, kStart, seed);
    const Nanos others = std::min({h->next_probe_tick(), *h->push_pull_deadline(), *h->reconnect_deadline()});
    ASSERT_EQ(h->next_deadline(), h->gossip_deadline());

    // Once the queue is empty, gossip no longer counts, and the deadline falls back to the
    // earliest of the other three timers.
    h.flush_broadcasts(addr(200));
    EXPECT_EQ(h->next_deadline(), others);
    // Time passes beyond the gossip deadline without a tick.
    h.advance(h->gossip_deadline() + 1 - h.now());
    // Any entry point moves the core's clock. Three bytes that cannot be opened still bring now
    // past the gossip deadline, while no tick runs the gossip round.
    h->on_datagram(h.now(), addr(200), Bytes{1, 2, 3});
    EXPECT_LT(h->gossip_deadline(), h->now());
    EXPECT_EQ(h->next_deadline(), others);
}

// Command numbers start at 0 and go up by one per command, whether the command is accepted or
// refused. Each Reply carries its command's number in seq. A refused reply holds its
// RefusalDetail, cast to an integer, as its value.
TEST(CommandNumberTest, EveryCommandGetsTheNextNumberRefusedOnesIncluded) {
    CoreHarness h;  // plaintext: every key command is refused
    for (std::uint64_t expected = 0; expected < 3; ++expected)
        EXPECT_EQ(h->on_command(h.now(), command::UseKey{testing::filled_key(testing::kKeyFill)}), expected);
    const auto outputs = h.drain_outputs();
    ASSERT_EQ(outputs.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        // Replies come out in command order, so output i answers command i.
        const auto& r = std::get<output::Reply>(outputs[i]);
        EXPECT_EQ(r.seq, i);
        EXPECT_EQ(r.result, ReplyResult::Refused);
        EXPECT_EQ(r.value, static_cast<std::uint64_t>(RefusalDetail::NotEncrypted));
    }
}

}  // namespace
}  // namespace corvane::core
