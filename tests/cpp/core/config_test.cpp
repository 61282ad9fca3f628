/*
 * Exercises CoreConfig's validation, the datagram-room and worst-case Alive size arithmetic behind
 * it, the trial codec it builds, and clone. Most tests start from test_lan_config, sometimes with
 * two keys added, apply one mutation, and compare the returned ConfigError's field and reason
 * exactly, so the expected texts here pin the wording validate produces. Table-driven FaultCase
 * and PassCase lists cover both sides of the numeric boundaries. A separate test checks that the
 * checks run in a fixed order and that only the first fault is reported. The size tests tie the
 * validation bounds to what proto::encode_messages really writes.
 */
#include "core/config.hpp"
#include "core/presets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.hpp"
#include "support/keys.hpp"

namespace corvane::core {
namespace {

using test_keys::filled_key;

// Largest 64-bit value, used to probe the top edge of limits and durations and to check that the
// size arithmetic saturates instead of wrapping.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The lan preset with this file's own label and a few limits of its own.
CoreConfig test_lan_config() {
    // Fields left untouched come from the lan preset. The trial codec test shows these include a
    // 1400-byte datagram limit and 512 bytes of metadata, the numbers the boundary cases below are
    // built on.
    CoreConfig c = preset_config(Preset::Lan);
    c.cluster = "lan-test";
    c.max_stream_frame = 10 * 1024 * 1024;
    c.max_members = 1000;
    c.max_new_members_per_packet = 64;
    return c;
}

// One key per fill value, kept in the given order. The order matters because the trial codec keeps
// only the first key.
std::vector<proto::Key> keys_of(std::initializer_list<std::uint8_t> fills) {
    std::vector<proto::Key> keys;
    for (std::uint8_t f : fills) keys.push_back(filled_key(f));
    return keys;
}

// Two keys, so tests can tell the first key from the rest. Mutations that reach through
// c.security-> need a keyed base, since they require the optional to hold a list.
CoreConfig keyed_lan_config() {
    CoreConfig c = test_lan_config();
    c.security = keys_of({1, 2});
    return c;
}

using Mutation = std::function<void(CoreConfig&)>;

// ---------------------------------------------------------------------------
// Faults: each check, with its exact texts.

struct FaultCase {
    // Label for SCOPED_TRACE, so a failure names the case rather than a loop index.
    const char* what;
    // When true, the case starts from keyed_lan_config, which raises the codec overhead and so
    // moves the size boundaries.
    bool keyed;
    Mutation mutate;
    // Expected field and reason, compared exactly. The reason leaves out the field name, which
    // message() puts in front.
    std::string_view field;
    std::string_view reason;
};

// Several checks share one reason text, so in those cases only the field tells them apart.
constexpr std::string_view kPositive = "must be positive";
constexpr std::string_view kProbeTimeout = "must be positive and below probe_interval";
constexpr std::string_view kGossip = "must be positive and at most probe_interval";
// Reported under the field name "limits" when either the datagram or the stream limit cannot hold
// the codec overhead, even if the other limit is huge.
constexpr std::string_view kLimits = "too small to hold the packet overhead";
// Worked bound: with keys, a 1400-byte datagram leaves 1350 bytes of room, and the worst Alive
// beside a Ping takes 771 at 512 bytes of metadata. So 579 more bytes fit: 1091 passes and 1092
// fails. The plaintext room of 1386 gives 1127 and 1128 the same way. At 512 bytes of metadata, a
// keyed 821 leaves exactly 771 and passes, while 820 fails.
constexpr std::string_view kBlameMeta = "must leave an Alive that fits a udp_max_payload datagram beside a Ping";
constexpr std::string_view kBlameUdp = "must fit an Alive with max_meta_bytes of metadata beside a Ping";

// Each mutation breaks one rule on otherwise valid settings, so the single reported fault must be
// that rule's.
std::vector<FaultCase> fault_cases() {
    return {
        {"cluster of 256 bytes", false, [](CoreConfig& c) { c.cluster.assign(256, 'c'); }, "cluster",
         "must be at most 255 bytes"},
        {"empty key list", true, [](CoreConfig& c) { c.security->clear(); }, "security", "needs at least one key"},
        {"zero probe_interval", false, [](CoreConfig& c) { c.probe_interval = {}; }, "probe_interval", kPositive},
        {"zero probe_timeout", false, [](CoreConfig& c) { c.probe_timeout = {}; }, "probe_timeout", kProbeTimeout},
        {"probe_timeout equal to probe_interval", false, [](CoreConfig& c) { c.probe_timeout = c.probe_interval; },
         "probe_timeout", kProbeTimeout},
        {"probe_timeout one nanosecond above probe_interval", false,
         [](CoreConfig& c) {
             // Equal seconds and one nanosecond more, so the comparison has to look at the
             // nanosecond part.
             c.probe_interval = {1, 0};
             c.probe_timeout = {1, 1};
         },
         "probe_timeout", kProbeTimeout},
        {"zero gossip_interval", false, [](CoreConfig& c) { c.gossip_interval = {}; }, "gossip_interval", kGossip},
        {"gossip_interval one nanosecond above probe_interval", false,
         [](CoreConfig& c) {
             c.probe_interval = {1, 0};
             c.gossip_interval = {1, 1};
         },
         "gossip_interval", kGossip},
        {"gossip_interval longer by whole seconds", false,
         [](CoreConfig& c) {
             // The nanoseconds here are smaller but the seconds are larger, so a comparison that
             // weighed nanoseconds first would wrongly let this pass.
             c.probe_interval = {1, 999'999'999};
             c.gossip_interval = {2, 0};
         },
         "gossip_interval", kGossip},
        {"zero suspicion_mult", false, [](CoreConfig& c) { c.suspicion_mult = 0; }, "suspicion_mult", kPositive},
        {"zero suspicion_max_mult", false, [](CoreConfig& c) { c.suspicion_max_mult = 0; }, "suspicion_max_mult",
         "must be at least 1"},
        {"zero expected_confirmations", false, [](CoreConfig& c) { c.expected_confirmations = 0; },
         "expected_confirmations", kPositive},
        {"zero retransmit_mult", false, [](CoreConfig& c) { c.retransmit_mult = 0; }, "retransmit_mult", kPositive},
        {"zero tcp_timeout", false, [](CoreConfig& c) { c.tcp_timeout = {}; }, "tcp_timeout", kPositive},
        {"zero join_retries", false, [](CoreConfig& c) { c.join_retries = 0; }, "join_retries", "must be at least 1"},
        {"zero max_members", false, [](CoreConfig& c) { c.max_members = 0; }, "max_members", kPositive},
        {"zero max_new_members_per_packet", false, [](CoreConfig& c) { c.max_new_members_per_packet = 0; },
         "max_new_members_per_packet", kPositive},

        // The codec's own floor: 15 bytes in plaintext, 51 with keys.
        {"plaintext datagram limit 14", false, [](CoreConfig& c) { c.udp_max_payload = 14; }, "limits", kLimits},
        {"plaintext stream limit 14", false, [](CoreConfig& c) { c.max_stream_frame = 14; }, "limits", kLimits},
        {"keyed datagram limit 50", true, [](CoreConfig& c) { c.udp_max_payload = 50; }, "limits", kLimits},
        {"keyed stream limit 50", true, [](CoreConfig& c) { c.max_stream_frame = 50; }, "limits", kLimits},
        {"keyed stream limit 50 with a huge datagram", true,
         [](CoreConfig& c) {
             // A 65'000-byte datagram does not make up for a stream limit below the keyed floor of
             // 51; each limit is checked on its own.
             c.max_stream_frame = 50;
             c.udp_max_payload = 65'000;
         },
         "limits", kLimits},

        // Past the codec, a tiny datagram still cannot hold an Alive.
        {"plaintext datagram limit 15", false, [](CoreConfig& c) { c.udp_max_payload = 15; }, "udp_max_payload",
         kBlameUdp},
        {"keyed datagram limit 51", true, [](CoreConfig& c) { c.udp_max_payload = 51; }, "udp_max_payload", kBlameUdp},

        // The Alive-beside-Ping boundaries.
        {"keyed 1400 with 1092 bytes of metadata", true, [](CoreConfig& c) { c.max_meta_bytes = 1092; },
         "max_meta_bytes", kBlameMeta},
        {"plaintext 1400 with 1128 bytes of metadata", false, [](CoreConfig& c) { c.max_meta_bytes = 1128; },
         "max_meta_bytes", kBlameMeta},
        {"keyed 820 with 512 bytes of metadata", true, [](CoreConfig& c) { c.udp_max_payload = 820; },
         "udp_max_payload", kBlameUdp},
        {"plaintext 784 with 512 bytes of metadata", false, [](CoreConfig& c) { c.udp_max_payload = 784; },
         "udp_max_payload", kBlameUdp},
        {"1399 blames the datagram limit", false,
         [](CoreConfig& c) {
             // Both values are out of bounds here, and the datagram limit is the one named.
             c.udp_max_payload = 1399;
             c.max_meta_bytes = 1400;
         },
         "udp_max_payload", kBlameUdp},
        {"unbounded metadata with the largest datagram", false,
         [](CoreConfig& c) {
             // The room is kMax64 - 14, but the worst Alive saturates at kMax64 and so still
             // exceeds it; the metadata limit is named.
             c.udp_max_payload = kMax64;
             c.max_meta_bytes = kMax64;
         },
         "max_meta_bytes", kBlameMeta},
    };
}

// ASSERT_FALSE ends the whole test at the first case that validates, before error() is read on an
// ok status.
TEST(ConfigValidate, ReportsEachFaultWithItsTexts) {
    for (const FaultCase& fc : fault_cases()) {
        SCOPED_TRACE(fc.what);
        // A fresh config per case, so mutations never carry over between cases.
        CoreConfig c = fc.keyed ? keyed_lan_config() : test_lan_config();
        fc.mutate(c);
        const Status<ConfigError> st = c.validate();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().field, fc.field);
        EXPECT_EQ(st.error().reason, fc.reason);
    }
}

// ---------------------------------------------------------------------------
// Settings that pass, including each boundary's good side.

struct PassCase {
    const char* what;
    bool keyed;
    Mutation mutate;
};

// Each case sits on the passing side of a boundary from fault_cases, or shows a field that
// validate leaves unbounded.
std::vector<PassCase> pass_cases() {
    return {
        {"typical plaintext settings", false, [](CoreConfig&) {}},
        {"typical keyed settings", true, [](CoreConfig&) {}},
        {"a single key", true, [](CoreConfig& c) { c.security = keys_of({7}); }},
        {"cluster of 255 bytes", false, [](CoreConfig& c) { c.cluster.assign(255, 'c'); }},
        {"empty cluster", false, [](CoreConfig& c) { c.cluster.clear(); }},
        {"probe_timeout one nanosecond below probe_interval", false,
         [](CoreConfig& c) {
             // One nanosecond below, borrowing from the seconds part.
             c.probe_interval = {1, 0};
             c.probe_timeout = {0, 999'999'999};
         }},
        {"gossip_interval equal to probe_interval", false, [](CoreConfig& c) { c.gossip_interval = c.probe_interval; }},
        {"smallest timings", false,
         [](CoreConfig& c) {
             // The 1 ns timeout is strictly below the 2 ns interval, and gossip may equal the
             // interval.
             c.probe_interval = {0, 2};
             c.probe_timeout = {0, 1};
             c.gossip_interval = {0, 2};
             c.tcp_timeout = {0, 1};
         }},
        {"counts of one", false,
         [](CoreConfig& c) {
             c.suspicion_mult = 1;
             c.suspicion_max_mult = 1;
             c.expected_confirmations = 1;
             c.retransmit_mult = 1;
             c.join_retries = 1;
             c.max_members = 1;
             c.max_new_members_per_packet = 1;
         }},
        {"unchecked settings at zero", false,
         [](CoreConfig& c) {
             // These fields pass at zero here and at their maxima in the next case, so validate
             // places no bound on them.
             c.push_pull_interval = {};
             c.reconnect_interval = {};
             c.rejoin_interval = {};
             c.dead_reclaim = {};
             c.gossip_to_the_dead = {};
             c.gossip_nodes = 0;
             c.indirect_checks = 0;
             c.awareness_max = 0;
             c.tcp_fallback_ping = false;
             c.local_health = false;
             c.nacks = false;
             c.dynamic_suspicion = false;
             c.buddy_system = false;
         }},
        {"unchecked settings at their largest", false,
         [](CoreConfig& c) {
             c.push_pull_interval = {kMax64, 999'999'999};
             c.dead_reclaim = {kMax64, 999'999'999};
             c.gossip_nodes = kMax64;
             c.indirect_checks = kMax64;
         }},
        {"no metadata at all", false, [](CoreConfig& c) { c.max_meta_bytes = 0; }},
        {"keyed 1400 with 1091 bytes of metadata", true, [](CoreConfig& c) { c.max_meta_bytes = 1091; }},
        {"plaintext 1400 with 1127 bytes of metadata", false, [](CoreConfig& c) { c.max_meta_bytes = 1127; }},
        {"keyed 821 with 512 bytes of metadata", true, [](CoreConfig& c) { c.udp_max_payload = 821; }},
        {"plaintext 785 with 512 bytes of metadata", false, [](CoreConfig& c) { c.udp_max_payload = 785; }},
        {"keyed stream limit 51", true, [](CoreConfig& c) { c.max_stream_frame = 51; }},
        {"plaintext stream limit 15", false, [](CoreConfig& c) { c.max_stream_frame = 15; }},
        {"largest limits with modest metadata", false,
         [](CoreConfig& c) {
             // The 512-byte preset metadata fits easily. Huge limits must not wrap the room
             // arithmetic into a rejection.
             c.udp_max_payload = kMax64;
             c.max_stream_frame = kMax64;
         }},
    };
}

TEST(ConfigValidate, AcceptsSettingsThatCanRun) {
    for (const PassCase& pc : pass_cases()) {
        SCOPED_TRACE(pc.what);
        CoreConfig c = pc.keyed ? keyed_lan_config() : test_lan_config();
        pc.mutate(c);
        const Status<ConfigError> st = c.validate();
        // gtest builds the streamed message only when the expectation fails, so error() is never
        // read on an ok status.
        EXPECT_TRUE(st.ok()) << st.error().message();
    }
}

// One fault per check, in the order the checks run. Applying the faults from
// the k-th onwards together must report the k-th: every check wins over all
// those after it.
TEST(ConfigValidate, ReportsOnlyTheFirstFaultInOrder) {
    struct Step {
        Mutation mutate;
        std::string_view field;
    };
    // The order of this list is the order in which validate runs its checks; swapping two entries
    // would make the test fail.
    const std::vector<Step> steps = {
        {[](CoreConfig& c) { c.cluster.assign(300, 'c'); }, "cluster"},
        {[](CoreConfig& c) { c.security->clear(); }, "security"},
        {[](CoreConfig& c) { c.probe_interval = {}; }, "probe_interval"},
        {[](CoreConfig& c) { c.probe_timeout = {}; }, "probe_timeout"},
        {[](CoreConfig& c) { c.gossip_interval = {}; }, "gossip_interval"},
        {[](CoreConfig& c) { c.suspicion_mult = 0; }, "suspicion_mult"},
        {[](CoreConfig& c) { c.suspicion_max_mult = 0; }, "suspicion_max_mult"},
        {[](CoreConfig& c) { c.expected_confirmations = 0; }, "expected_confirmations"},
        {[](CoreConfig& c) { c.retransmit_mult = 0; }, "retransmit_mult"},
        {[](CoreConfig& c) { c.tcp_timeout = {}; }, "tcp_timeout"},
        {[](CoreConfig& c) { c.join_retries = 0; }, "join_retries"},
        {[](CoreConfig& c) { c.max_members = 0; }, "max_members"},
        {[](CoreConfig& c) { c.max_new_members_per_packet = 0; }, "max_new_members_per_packet"},
        {[](CoreConfig& c) { c.max_stream_frame = 50; }, "limits"},
        {[](CoreConfig& c) { c.max_meta_bytes = 100'000; }, "max_meta_bytes"},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(steps[k].field);
        // Keyed base, because the security step clears the key list and needs one to be present.
        CoreConfig c = keyed_lan_config();
        // The later faults stay applied, so step k's check must win no matter what follows it.
        for (std::size_t i = k; i < steps.size(); ++i) steps[i].mutate(c);
        const Status<ConfigError> st = c.validate();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().field, steps[k].field);
    }
}

TEST(ConfigValidate, TwoFaultsReportTheEarlierCheck) {
    CoreConfig c = test_lan_config();
    // tcp_timeout is broken first, but the order of assignment is irrelevant: the suspicion_mult
    // check runs earlier.
    c.tcp_timeout = {};
    c.suspicion_mult = 0;
    const Status<ConfigError> st = c.validate();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), (ConfigError{"suspicion_mult", "must be positive"}));
}

TEST(ConfigValidate, LeavesTheKeysInPlace) {
    // validate runs on a const config, and the keys must come back unchanged and in order.
    const CoreConfig c = keyed_lan_config();
    ASSERT_TRUE(c.validate().ok());
    ASSERT_TRUE(c.security.has_value());
    ASSERT_EQ(c.security->size(), 2u);
    EXPECT_EQ((*c.security)[0], filled_key(1));
    EXPECT_EQ((*c.security)[1], filled_key(2));
}

TEST(ConfigError, ReadsAsFieldBlankReason) {
    // message() joins the field and the reason with a single space.
    const ConfigError e{"probe_timeout", "must be positive and below probe_interval"};
    EXPECT_EQ(e.message(), "probe_timeout must be positive and below probe_interval");
}

// ---------------------------------------------------------------------------
// The room of an empty datagram.

TEST(DatagramRoom, SubtractsOverheadAndCountBytes) {
    struct Case {
        std::uint64_t limit;
        bool encrypted;
        std::uint64_t room;
    };
    // The keyed overhead is 50 bytes and the plaintext overhead 14. So 1400 leaves 1350 or 1386, a
    // keyed 51 leaves 1, and limits at or below the overhead give 0 instead of wrapping below
    // zero.
    const Case cases[] = {
        {1400, true, 1350}, {1400, false, 1386}, {51, true, 1},
        {50, true, 0},      {0, true, 0},        {15, false, 1},
        {14, false, 0},     {0, false, 0},       {kMax64, false, kMax64 - 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << (c.encrypted ? " keyed" : " plaintext"));
        EXPECT_EQ(datagram_room(c.limit, c.encrypted), c.room);
    }
}

// ---------------------------------------------------------------------------
// The worst-case Alive beside a Ping.

TEST(WorstAliveSize, MatchesTheDocumentedBreakdown) {
    // 156 for the Ping, 615 for an Alive whose body is 612 bytes.
    EXPECT_EQ(CoreConfig::worst_alive_size(512, 1350), 771u);
    // No metadata: body 99, framed 101.
    EXPECT_EQ(CoreConfig::worst_alive_size(0, 1350), 257u);
}

TEST(WorstAliveSize, CapsMetadataOneByteAboveTheRoom) {
    // Any metadata beyond room + 1 gives the same size as room + 1. With a room of 100, kMax64
    // counts as 101, still enough to exceed the room, so validation fails without summing huge
    // values.
    EXPECT_EQ(CoreConfig::worst_alive_size(kMax64, 100), CoreConfig::worst_alive_size(101, 100));
    // With a room of 0, the cap is a single byte of metadata.
    EXPECT_EQ(CoreConfig::worst_alive_size(1'000'000, 0), CoreConfig::worst_alive_size(1, 0));
    EXPECT_GT(CoreConfig::worst_alive_size(kMax64, 100), 100u);
}

// The computed size must agree with what the encoder actually writes for the
// two worst-case messages, across every varint width the lengths can take.
TEST(WorstAliveSize, AgreesWithTheEncoder) {
    // A full-length name and a v6 address are used, as a worst case needs the largest Ping and
    // record fields.
    const std::array<std::uint8_t, proto::kMaxNameBytes> name{};
    const proto::SocketAddress v6 = proto::SocketAddress::v6({}, 65535);
    // Around the Alive body's 2- and 3-byte lengths (29 and 16284 bytes of
    // metadata) and the metadata's own (128 and 16384).
    const std::uint64_t sizes[] = {0, 1, 28, 29, 30, 127, 128, 512, 16'282, 16'283, 16'284, 16'383, 16'384, 70'000};
    // For m below 128, the Alive body is 99 + m bytes, so m = 29 is the first to give a 128-byte
    // body. From m = 128 on, the metadata length takes a second byte and the body is 100 + m,
    // which reaches 16384 at m = 16284.
    for (std::uint64_t m : sizes) {
        SCOPED_TRACE(m);
        const std::vector<std::uint8_t> meta(m, 0xAB);
        proto::MemberRecord record;
        // Incarnation, versions and generation are at their type maxima, so any variable-width
        // encoding of them takes its widest form.
        record.incarnation = std::numeric_limits<std::uint32_t>::max();
        record.name = name;
        record.address = v6;
        record.meta = meta;
        record.version_min = 255;
        record.version_max = 255;
        record.generation = kMax64;
        const std::array<proto::Message, 2> messages = {
            proto::Ping{std::numeric_limits<std::uint32_t>::max(), name, name, v6},
            proto::Alive{record},
        };
        proto::Bytes out;
        proto::encode_messages(out, messages);
        // Less the one-byte message count, which the room already excludes.
        EXPECT_EQ(CoreConfig::worst_alive_size(m, kMax64 - 14), out.size() - 1);
    }
}

// Metadata limits beyond what a 32-bit length can carry must still give a
// size that grows with the metadata, never one that wraps to something small.
TEST(WorstAliveSize, GrowsWithoutWrappingForHugeMetadata) {
    // The biggest room any datagram limit can give, so only the last entries reach the room + 1
    // cap.
    const std::uint64_t room = kMax64 - 14;
    std::uint64_t previous = 0;
    // The sizes straddle 2^32, where a 32-bit length would wrap, and 2^35, where a length in
    // seven-bit groups needs a sixth byte.
    const std::uint64_t sizes[] = {(1ull << 32) - 2, (1ull << 32) - 1, 1ull << 32, (1ull << 35) - 1,
                                   1ull << 35,       1ull << 63,       room,       room + 1};
    for (std::uint64_t m : sizes) {
        SCOPED_TRACE(m);
        const std::uint64_t worst = CoreConfig::worst_alive_size(m, room);
        // Larger than the metadata alone, so room + 1 bytes never fit; the
        // last sizes meet the saturated maximum.
        EXPECT_GT(worst, m);
        // Non-decreasing rather than strictly increasing, because the last sizes all saturate at
        // kMax64.
        EXPECT_GE(worst, previous);
        previous = worst;
    }
    // Metadata of kMax64 is capped to room + 1, and the result saturates.
    EXPECT_EQ(CoreConfig::worst_alive_size(kMax64, room), kMax64);
}

// ---------------------------------------------------------------------------
// The trial codec.

TEST(TrialCodec, PlaintextCarriesLabelAndLimits) {
    const CoreConfig c = test_lan_config();
    auto codec = c.trial_codec();
    ASSERT_TRUE(codec.ok());
    EXPECT_FALSE(codec->encrypted());
    // The label is the cluster string set in test_lan_config.
    EXPECT_EQ(proto::as_text(codec->label()), "lan-test");
    // 1400 and 512 come from the preset, while the stream limit is the 10 MiB set in
    // test_lan_config.
    EXPECT_EQ(codec->limits().datagram, 1400u);
    EXPECT_EQ(codec->limits().stream, 10u * 1024 * 1024);
    EXPECT_EQ(codec->limits().meta, 512u);
}

TEST(TrialCodec, HoldsACopyOfTheFirstKeyAlone) {
    const CoreConfig c = keyed_lan_config();
    auto codec = c.trial_codec();
    ASSERT_TRUE(codec.ok());
    ASSERT_TRUE(codec->encrypted());
    // Only the first of the config's two keys reaches the codec's keyring.
    const auto keys = codec->keyring()->keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], filled_key(1));
    // Different data pointers show that the codec holds its own copy rather than a view into the
    // config.
    EXPECT_NE(keys[0].bytes().data(), (*c.security)[0].bytes().data());
    EXPECT_EQ(c.security->size(), 2u);
}

TEST(TrialCodec, RefusesLimitsBelowTheOverhead) {
    CoreConfig c = keyed_lan_config();
    // 50 is exactly the keyed overhead and leaves no room. Building the codec fails with
    // LimitTooSmall, the codec-side counterpart of the "limits" fault.
    c.udp_max_payload = 50;
    auto codec = c.trial_codec();
    ASSERT_FALSE(codec.ok());
    EXPECT_EQ(codec.error(), proto::CodecError::LimitTooSmall);
}

// ---------------------------------------------------------------------------
// Copies.

TEST(CoreConfigClone, CopiesEveryFieldAndOwnsItsKeys) {
    CoreConfig c = keyed_lan_config();
    // Distinct values, so a field copied from the wrong neighbour shows.
    c.indirect_checks = 11;
    c.awareness_max = 12;
    c.gossip_nodes = 13;
    c.dead_reclaim = {14, 1};
    c.gossip_to_the_dead = {15, 2};
    c.rejoin_interval = {16, 3};
    c.reconnect_interval = {17, 4};
    c.local_health = false;
    c.buddy_system = false;

    const CoreConfig copy = c.clone();
    // Equality covers the distinct values set above. The pointer check below shows the keys are
    // copied, not shared.
    EXPECT_TRUE(copy == c);
    ASSERT_TRUE(copy.security.has_value());
    ASSERT_EQ(copy.security->size(), 2u);
    EXPECT_NE((*copy.security)[0].bytes().data(), (*c.security)[0].bytes().data());

    CoreConfig plain = test_lan_config();
    // A config without keys clones to one without keys.
    EXPECT_FALSE(plain.clone().security.has_value());
    // An empty but present key list must stay present after clone, not be folded into no keys.
    plain.security = std::vector<proto::Key>{};
    const CoreConfig empty_copy = plain.clone();
    ASSERT_TRUE(empty_copy.security.has_value());
    EXPECT_TRUE(empty_copy.security->empty());
}

}  // namespace
}  // namespace corvane::core
