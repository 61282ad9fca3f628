// Datagram assembly: the broadcast queue, the piggyback walk, the transmit
// limit and retirement, the gossip round and the plaintext destination rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::bytes_of;
using testing::CoreHarness;
using testing::Opened;
using testing::queued;
using testing::transmissions;

// Room for framed messages in an empty keyed datagram. An update of exactly this size is still
// accepted and one byte more is refused. filler(kKeyedRoom - n) leaves exactly n bytes free for
// the piggyback walk.
constexpr std::uint64_t kKeyedRoom = 1350;  // 1400 - 48 - 2
// The same room for a plaintext datagram. It is 36 bytes more than kKeyedRoom, since the keyed
// overhead is the larger one.
constexpr std::uint64_t kPlainRoom = 1386;  // 1400 - 12 - 2
// No test adds this address as a member. With keys it may be sent to; without keys may_send_to
// refuses it, as MaySendToTest checks.
const SocketAddress kStranger = addr(200);

// The bytes an update takes inside a datagram once it is converted to a message and framed. Tests
// compare this with the room that is left.
std::uint64_t size_of(const MemberUpdate& u) { return proto::framed_message_size(to_message(u)); }

// A Suspect about a name of `size` - 9 copies of `c`, from "x", which takes
// exactly `size` bytes in a datagram (10 to 73).
MemberUpdate sized_suspect(char c, std::uint64_t size) {
    // The name supplies all of the size beyond a fixed 9 bytes, so size 10 gives a one-byte name.
    // The check below catches any change to that overhead at the call, not later in a confusing
    // comparison.
    MemberUpdate u = update::Suspect{Bytes(size - 9, static_cast<std::uint8_t>(c)), bytes_of("x"), 0, 1};
    EXPECT_EQ(size_of(u), size);
    return u;
}

// Rebuilds the same name as text, so a test can compare it with gossip_names and look up its queue
// entry by name.
std::string suspect_name(char c, std::uint64_t size) { return std::string(size - 9, c); }

// An Alive about `name` whose metadata makes its message exactly `size`
// bytes long, if any metadata length does.
MemberUpdate sized_alive(std::string_view name, std::uint64_t size) {
    // Only the metadata varies here. The other fields stay fixed, so the message size depends on
    // the metadata length alone.
    update::Alive a{bytes_of(name), {}, addr(99), 5000, 1, 1, 1};
    // Tries lengths upward, so the first match is the shortest metadata that gives the wanted
    // size. A size below the empty-metadata message, or one that no length produces, runs through
    // all 4096 lengths.
    for (std::size_t meta = 0; meta < 4096; ++meta) {
        a.meta.assign(meta, 0x41);
        if (size_of(a) == size) return a;
    }
    // The Alive with the last length tried is returned anyway. The test then records a failure but
    // keeps running.
    ADD_FAILURE() << "no Alive of " << size << " bytes";
    return a;
}

// Own messages of exactly `total` bytes: Alive records about "f" with
// metadata of at most 512 bytes, so they seal under lan limits.
struct Filler {
    // Holds one update per part. messages holds the same parts converted for send_datagram, in the
    // same order.
    std::vector<MemberUpdate> updates;
    std::vector<proto::Message> messages;
};

Filler filler(std::uint64_t total) {
    Filler f;
    // Rounds up so that no part exceeds 500 bytes. For example, kKeyedRoom - 55 = 1295 gives 3
    // parts.
    const std::uint64_t parts = (total + 499) / 500;
    for (std::uint64_t i = 0; i < parts; ++i) {
        // Spreads the remainder over the first parts. 1295 / 3 is 431 with remainder 2, so the
        // shares are 432, 432 and 431.
        const std::uint64_t share = total / parts + (i < total % parts ? 1 : 0);
        // Every part is about the same name "f". They are passed as given messages and never
        // queued, so none replaces another.
        f.updates.push_back(sized_alive("f", share));
    }
    for (const auto& u : f.updates) f.messages.push_back(to_message(u));
    std::uint64_t sum = 0;
    for (const auto& m : f.messages) sum += proto::framed_message_size(m);
    // The framed sizes must add up to total exactly; otherwise the room a test relies on would be
    // off.
    EXPECT_EQ(sum, total);
    return f;
}

// The names of the Suspect and Dead messages of a datagram, in order.
std::vector<std::string> gossip_names(const Opened& o) {
    std::vector<std::string> names;
    for (const auto& m : o.messages) {
        if (const auto* s = std::get_if<proto::Suspect>(&m)) names.emplace_back(testing::text(s->member));
        if (const auto* d = std::get_if<proto::Dead>(&m)) names.emplace_back(testing::text(d->member));
    }
    return names;
}

std::uint64_t sent_count(CoreHarness& h) {
    std::uint64_t n = 0;
    // Counts only datagram sends among the recorded effects and ignores any other kind.
    for (const auto& e : h.internals().effects()) n += std::holds_alternative<effect::SendDatagram>(e) ? 1 : 0;
    return n;
}

// ---- The queue -----------------------------------------------------------

TEST(BroadcastQueueTest, StartsWithTheOwnAlive) {
    // Default harness with no members: the queue holds just the node's own announcement.
    CoreHarness h;
    ASSERT_EQ(h->broadcasts().size(), 1u);
    const auto& [key, entry] = *h->broadcasts().begin();
    // The key's first field is the transmission count and the second a queue sequence. So {0, 0}
    // is the first entry ever queued and it has not been sent yet.
    EXPECT_EQ(key, (BroadcastQueue::Key{0, 0}));
    // The own Alive counts towards any destination, not only live ones.
    EXPECT_FALSE(entry.only_live);
    const auto* alive = std::get_if<update::Alive>(&entry.update);
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(alive->name, bytes_of("local"));
    EXPECT_EQ(alive->address, addr(1));
    EXPECT_EQ(alive->generation, testing::kLocalGeneration);
    EXPECT_EQ(alive->incarnation, 0u);
    // The entry caches its framed size, which the piggyback walk compares with the room that is
    // left.
    EXPECT_EQ(entry.size, size_of(entry.update));
}

TEST(BroadcastQueueTest, NewerUpdateReplacesTheQueuedOneAndStartsAgain) {
    // Keyed, so datagrams may go to kStranger even though it is no member.
    CoreHarness h(true);
    // Sends off the own Alive, so only the two entries queued below remain.
    h.flush_broadcasts(kStranger);
    h.internals().queue_broadcast(update::Suspect{bytes_of("m"), bytes_of("x"), 0, 1}, false);
    h.internals().queue_broadcast(update::Suspect{bytes_of("other"), bytes_of("x"), 0, 1}, false);
    // With limit 4, each send carries both entries. That takes each entry to two transmissions,
    // still under the limit, so both stay queued.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, 4));
    const auto old_key = queued(h.core(), "m");
    ASSERT_TRUE(old_key);
    EXPECT_EQ(old_key->first, 2u);

    // A Dead about the same name replaces the queued Suspect instead of adding a second entry, as
    // the unchanged size shows.
    h.internals().queue_broadcast(update::Dead{bytes_of("m"), bytes_of("x"), 0, 3}, false);
    EXPECT_EQ(h->broadcasts().size(), 2u);
    const auto key = queued(h.core(), "m");
    ASSERT_TRUE(key);
    // The replacement restarts at zero transmissions and gets a fresh, larger sequence, so it
    // ranks as the newest entry.
    EXPECT_EQ(key->first, 0u);
    EXPECT_GT(key->second, old_key->second);
    ASSERT_NE(h->broadcasts().find(*key), nullptr);
    EXPECT_TRUE(std::holds_alternative<update::Dead>(h->broadcasts().find(*key)->update));
    // Fewest transmissions first: the replacement goes out ahead of "other".
    EXPECT_EQ((*h->broadcasts().begin()).first, *key);
}

// One case per mode: whether keys are used, and the room an empty datagram has in that mode.
struct TooLargeCase {
    bool keyed;
    std::uint64_t room;
};

class TooLargeTest : public ::testing::TestWithParam<TooLargeCase> {};

TEST_P(TooLargeTest, UpdateLargerThanAnEmptyDatagramIsDroppedWithTheQueuedOne) {
    const TooLargeCase c = GetParam();
    CoreHarness h(c.keyed);
    // Exactly the room fits. The update is queued unsent, and its cached size equals the room.
    h.internals().queue_broadcast(sized_alive("big", c.room), false);
    ASSERT_EQ(transmissions(h.core(), "big"), 0u);
    ASSERT_NE(h->broadcasts().find(*queued(h.core(), "big")), nullptr);
    EXPECT_EQ(h->broadcasts().find(*queued(h.core(), "big"))->size, c.room);
    EXPECT_EQ(h->stats().gossip_too_large, 0u);

    // One byte over the room refuses the new update. It also removes the queued "big" entry about
    // the same name instead of keeping the older version.
    h.internals().queue_broadcast(sized_alive("big", c.room + 1), false);
    EXPECT_FALSE(queued(h.core(), "big"));
    EXPECT_EQ(h->stats().gossip_too_large, 1u);
    EXPECT_TRUE(queued(h.core(), "local")) << "other names stay queued";
    // Only the own Alive remains.
    EXPECT_EQ(h->broadcasts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TooLargeTest,
                         ::testing::Values(TooLargeCase{true, kKeyedRoom}, TooLargeCase{false, kPlainRoom}));

// ---- Transmit limit ------------------------------------------------------

struct LimitCase {
    // The value given to config.retransmit_mult.
    std::uint32_t mult;
    // Members made live through delivered Alive messages. The local node is not counted, as the
    // zero case shows.
    std::uint64_t live;
    // The expected transmit limit.
    std::uint32_t limit;
};

class TransmitLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The expected limits equal mult times the decimal digits of live + 1. Live 8 gives 9, one digit,
// limit 4. Live 9 gives 10, two digits, limit 8. Live 99 gives 100, three digits, limit 12.
TEST_P(TransmitLimitTest, GrowsWithTheDigitsOfTheLiveCount) {
    const LimitCase c = GetParam();
    auto config = testing::lan(true);
    config.retransmit_mult = c.mult;
    CoreHarness h(std::move(config), testing::local_identity());
    std::vector<Bytes> names;
    for (std::uint64_t i = 0; i < c.live; ++i) names.push_back(bytes_of("m" + std::to_string(i)));
    std::vector<proto::Message> alive;
    for (std::uint64_t i = 0; i < c.live; ++i) {
        // i / 250 and i % 250 fill the last two octets, so every member gets a distinct address.
        // The cases of up to 99 members stay within third octet 0.
        const auto a = SocketAddress::v4(
            {10, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250)}, testing::kPort);
        alive.push_back(proto::Alive{{1, names[i], a, {}, 1, 1, 2000}});
        // Alive messages are delivered in batches of at most 20. Each batch comes from the address
        // of its last member, and the remainder is delivered at the end.
        if (alive.size() == 20 || i + 1 == c.live) {
            h.deliver(a, alive);
            alive.clear();
        }
    }
    // The limit is checked only once every delivered member has become live.
    ASSERT_EQ(h->table().live(), c.live);
    EXPECT_EQ(h.internals().transmit_limit(), c.limit);
}

// The last case multiplies 2^31 by two digits, which needs more than 32 bits. The expected
// UINT32_MAX shows the limit saturates instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Cases, TransmitLimitTest,
                         ::testing::Values(LimitCase{4, 0, 4}, LimitCase{4, 8, 4}, LimitCase{4, 9, 8},
                                           LimitCase{4, 98, 8}, LimitCase{4, 99, 12}, LimitCase{1, 0, 1},
                                           LimitCase{0x8000'0000u, 9, UINT32_MAX}));

TEST(TransmitLimitTest, OwnAliveIsSentLimitTimesThenRetired) {
    CoreHarness h(true);
    const std::uint32_t limit = h.internals().transmit_limit();
    // Keyed harness with no members: live 0, one digit, so the limit equals the default mult of 4.
    ASSERT_EQ(limit, 4u);
    for (std::uint32_t i = 0; i < limit; ++i) {
        // Each datagram carries the own Alive as its only broadcast and raises its count by one.
        // The fourth send reaches the limit and retires the entry.
        ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, limit)) << i;
        const auto sent = h.sent_datagrams();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(testing::messages_of<proto::Alive>(sent[0]).size(), 1u);
    }
    EXPECT_TRUE(h->broadcasts().empty());
    // With an empty queue and no given messages there is nothing to send. The call returns false
    // and records no effect.
    EXPECT_FALSE(h.internals().send_datagram(kStranger, true, {}, true, limit));
    EXPECT_TRUE(h.internals().effects().empty());
}

TEST(TransmitLimitTest, EntriesAtAFallenLimitRetireAtTheNextPiggyback) {
    CoreHarness h(true);
    // Nine live members: 9 + 1 has two digits, so the limit is 8.
    for (int i = 0; i < 9; ++i) h.add_member("m" + std::to_string(i), addr(static_cast<std::uint8_t>(10 + i)));
    ASSERT_EQ(h.internals().transmit_limit(), 8u);
    h.flush_broadcasts(kStranger);
    h.internals().queue_broadcast(sized_suspect('e', 20), false);
    const std::string e = suspect_name('e', 20);
    // Six transmissions stay below the limit of 8, so the entry stays queued.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, h.internals().transmit_limit()));
    ASSERT_EQ(transmissions(h.core(), e), 6u);

    // One death: live 8, limit 4. Nothing is retired until a datagram
    // piggybacks.
    const Bytes victim = bytes_of("m0");
    const Bytes from = bytes_of("m1");
    // m1 reports m0 dead, leaving 8 live members. 8 + 1 has one digit, so the limit falls to 4,
    // below the entry's 6 transmissions.
    h.deliver(addr(11), proto::Message{proto::Dead{1, victim, from, 2000}});
    ASSERT_EQ(h.internals().transmit_limit(), 4u);
    ASSERT_EQ(transmissions(h.core(), e), 6u);
    ASSERT_EQ(transmissions(h.core(), "m0"), 0u);

    // A datagram with no room for any broadcast: the walk takes nothing,
    // and the old entry is retired all the same; the new Dead stays.
    const Filler f = filler(kKeyedRoom - 9);
    // Drops earlier effects, so sent_datagrams below returns only this send.
    h.drain_effects();
    // The filler leaves 9 bytes, one less than the smallest message a Suspect frames to, so the
    // walk can add no gossip.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, f.messages, true, h.internals().transmit_limit()));
    const auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(gossip_names(sent[0]).empty());
    // Entries at or over the current limit are retired during the walk even when nothing is taken.
    EXPECT_FALSE(queued(h.core(), e));
    // The Dead about m0, queued by the delivery, is still unsent.
    EXPECT_EQ(transmissions(h.core(), "m0"), 0u);
}

// ---- The piggyback walk ----------------------------------------------------

TEST(PiggybackTest, GivenMessagesFirstThenFittingEntriesInQueueOrder) {
    CoreHarness h(true);
    h.flush_broadcasts(kStranger);
    // Queued in this order, so a is the oldest entry and c the newest.
    h.internals().queue_broadcast(sized_suspect('a', 40), false);
    h.internals().queue_broadcast(sized_suspect('b', 30), false);
    h.internals().queue_broadcast(sized_suspect('c', 12), false);
    const std::string a = suspect_name('a', 40), b = suspect_name('b', 30), c = suspect_name('c', 12);

    // 55 bytes of room: a (40) fits, b (30) no longer does, c (12) still does.
    const Filler f = filler(kKeyedRoom - 55);
    // The filler takes 1295 bytes, and the given messages go in before any broadcast.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, f.messages, true, 4));
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kStranger);
    // Piggybacked gossip never pushes the packet past the configured UDP payload limit.
    EXPECT_LE(sent[0].packet.size(), h->config().udp_max_payload);
    // Exactly two gossip messages join the filler: a, then c.
    ASSERT_EQ(sent[0].messages.size(), f.messages.size() + 2);
    for (std::size_t i = 0; i < f.messages.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<proto::Alive>(sent[0].messages[i])) << i;
    EXPECT_EQ(gossip_names(sent[0]), (std::vector<std::string>{a, c}));
    EXPECT_EQ(transmissions(h.core(), a), 1u);
    EXPECT_EQ(transmissions(h.core(), b), 0u);
    EXPECT_EQ(transmissions(h.core(), c), 1u);

    // Fewest transmissions first, then oldest.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, 4));
    sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(gossip_names(sent[0]), (std::vector<std::string>{b, a, c}));
    EXPECT_EQ(transmissions(h.core(), a), 2u);
    EXPECT_EQ(transmissions(h.core(), b), 1u);
}

class SmallestRoomTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SmallestRoomTest, TenBytesOfRoomStillTakeTheSmallestMessage) {
    const std::uint64_t room = GetParam();
    CoreHarness h(true);
    h.flush_broadcasts(kStranger);
    // 10 bytes is the smallest size sized_suspect allows, giving a one-byte name.
    h.internals().queue_broadcast(sized_suspect('q', 10), false);
    const Filler f = filler(kKeyedRoom - room);
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, f.messages, true, 4));
    const auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].packet.size(), h->config().udp_max_payload);
    // Room 9 leaves the message out, while rooms 10 and 11 take it, so the walk accepts a message
    // that fills the room exactly.
    const bool fits = room >= 10;
    EXPECT_EQ(gossip_names(sent[0]).size(), fits ? 1u : 0u);
    EXPECT_EQ(transmissions(h.core(), "q"), fits ? 1u : 0u);
}

// The boundary, plus one byte on either side of it.
INSTANTIATE_TEST_SUITE_P(Rooms, SmallestRoomTest, ::testing::Values(9, 10, 11));

TEST(PiggybackTest, WithoutPiggybackOnlyTheGivenMessagesGo) {
    CoreHarness h(true);
    const proto::Message ack = proto::Ack{77};
    // The fourth argument is false, so nothing is piggybacked and the queued own Alive stays out.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, std::span(&ack, 1), false, 4));
    const auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].messages.size(), 1u);
    EXPECT_EQ(std::get<proto::Ack>(sent[0].messages[0]).seq, 77u);
    // The own Alive's count is untouched, since it did not go out.
    EXPECT_EQ(transmissions(h.core(), "local"), 0u);
}

TEST(PiggybackTest, NothingToSendQueuesNothing) {
    CoreHarness h(true);
    // Neither messages nor piggybacking.
    EXPECT_FALSE(h.internals().send_datagram(kStranger, true, {}, false, 4));
    EXPECT_EQ(transmissions(h.core(), "local"), 0u);
    // Piggybacking from an empty queue.
    h.flush_broadcasts(kStranger);
    // Piggybacking is asked for, but the flushed queue and the empty message list leave nothing to
    // send: false and no effect.
    EXPECT_FALSE(h.internals().send_datagram(kStranger, true, {}, true, 4));
    EXPECT_TRUE(h.internals().effects().empty());
}

TEST(PiggybackTest, FailedSealLeavesTheQueueAlone) {
    CoreHarness h(true);
    // Metadata above max_meta_bytes: the codec refuses to seal.
    const update::Alive bad{bytes_of("bad"), Bytes(600, 0x41), addr(5), 1, 1, 1, 1};
    const proto::Message m = to_message(bad);
    // The seal fails, so send_datagram returns false even though the queue had the own Alive to
    // add.
    EXPECT_FALSE(h.internals().send_datagram(kStranger, true, std::span(&m, 1), true, 1));
    EXPECT_TRUE(h.internals().effects().empty());
    // Counts rise only for a datagram that was actually sealed, so the own Alive stays at zero.
    EXPECT_EQ(transmissions(h.core(), "local"), 0u);
}

TEST(PiggybackTest, LeaveCountsOnlyTowardsLiveDestinations) {
    CoreHarness h(true);
    h.flush_broadcasts(kStranger);
    // The leave notice: the node's own Dead, queued with only_live set.
    h.internals().queue_broadcast(update::Dead{bytes_of("local"), bytes_of("local"), testing::kLocalGeneration, 1},
                                  true);
    h.internals().queue_broadcast(sized_suspect('s', 20), false);
    const std::string s = suspect_name('s', 20);

    // The second argument is false, so the destination is treated as not live. The leave notice
    // rides along but is not counted.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, false, {}, true, 4));
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(gossip_names(sent[0]), (std::vector<std::string>{"local", s}));
    EXPECT_EQ(transmissions(h.core(), "local"), 0u) << "sent, but not counted";
    EXPECT_EQ(transmissions(h.core(), s), 1u);

    // Towards a live destination, both entries are counted.
    ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, 4));
    EXPECT_EQ(transmissions(h.core(), "local"), 1u);
    EXPECT_EQ(transmissions(h.core(), s), 2u);
}

// ---- Gossip rounds -----------------------------------------------------------

// Replays the core's draws since construction: four first deadlines, then
// the round's partial shuffle over `n` targets.
std::vector<std::size_t> expected_pick(std::uint64_t seed, const CoreConfig& c, std::size_t n, std::size_t k) {
    // Uses the seed the harness gave the core, so the replay matches it draw for draw.
    Rng rng = Rng::from_seed(seed);
    rng.below(c.probe_interval.as_nanos());
    rng.below(c.gossip_interval.as_nanos());
    (void)rng.jittered(0, c.push_pull_interval);
    (void)rng.jittered(0, c.reconnect_interval);
    // Starts from the identity order over the n members sorted by name.
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    // A partial Fisher–Yates shuffle: slot i takes a uniform pick from positions i to n-1. With n
    // = 5 and k = 3, only three draws are made.
    for (std::size_t i = 0; i < k; ++i) std::swap(idx[i], idx[i + rng.below(n - i)]);
    // The first k indexes are the targets, in the order the datagrams go out.
    idx.resize(k);
    return idx;
}

struct RoundCase {
    // The members added, named m0, m1 and so on.
    std::size_t members;
    // The value given to config.gossip_nodes.
    std::uint64_t gossip_nodes;
};

class GossipRoundTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(GossipRoundTest, SendsToMinOfTargetsAndGossipNodesChosenByPartialShuffle) {
    const RoundCase c = GetParam();
    // Several seeds, so that a match does not rest on one lucky draw order.
    for (const std::uint64_t seed : {1ull, 2ull, 0xdeadbeefull}) {
        SCOPED_TRACE(seed);
        auto config = testing::lan();
        config.gossip_nodes = c.gossip_nodes;
        CoreHarness h(std::move(config), testing::local_identity(), testing::kStart, seed);
        std::vector<SocketAddress> by_name;  // members in name order
        for (std::size_t i = 0; i < c.members; ++i) {
            h.add_member("m" + std::to_string(i), addr(static_cast<std::uint8_t>(10 + i)));
            by_name.push_back(addr(static_cast<std::uint8_t>(10 + i)));
        }
        // Drops the effects of adding members, so only the round's datagrams are seen.
        h.drain_effects();

        h.internals().gossip(h.now());
        const auto sent = h.sent_datagrams();
        // The cases {2, 3}, {4, 0} and {0, 3} give 2, 0 and 0 targets.
        const std::size_t k = std::min<std::size_t>(c.members, c.gossip_nodes);
        ASSERT_EQ(sent.size(), k);
        const auto pick = expected_pick(seed, h->config(), c.members, k);
        for (std::size_t i = 0; i < k; ++i) {
            // The round picks from members in name order. With at most five names, m0 to m4, that
            // order matches the order they were added.
            EXPECT_EQ(sent[i].to, by_name[pick[i]]) << i;
            // The queue was not flushed, so each target gets some gossip.
            EXPECT_FALSE(sent[i].messages.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GossipRoundTest,
                         ::testing::Values(RoundCase{5, 3}, RoundCase{2, 3}, RoundCase{3, 3}, RoundCase{4, 0},
                                           RoundCase{0, 3}));

TEST(GossipTest, EmptyQueueSendsNothingAndDrawsNothing) {
    // Runs a plaintext cluster of six members through some idle rounds, then one round with a
    // queued entry, and returns that round's targets.
    auto run = [](int idle_rounds) {
        CoreHarness h(false);
        for (int i = 0; i < 6; ++i) h.add_member("m" + std::to_string(i), addr(static_cast<std::uint8_t>(10 + i)));
        // addr(10) is m0's address, a known member, so the plaintext flush may send there.
        h.flush_broadcasts(addr(10));
        // With an empty queue, each round sends nothing.
        for (int i = 0; i < idle_rounds; ++i) h.internals().gossip(h.now());
        EXPECT_TRUE(h.internals().effects().empty());
        // This Suspect about m1 gives the final round something to send.
        h.internals().queue_broadcast(update::Suspect{bytes_of("m1"), bytes_of("x"), 0, 1}, false);
        h.internals().gossip(h.now());
        std::vector<SocketAddress> to;
        for (const auto& o : h.sent_datagrams()) to.push_back(o.to);
        return to;
    };
    const auto plain = run(0);
    // One round with six members reaches three targets.
    EXPECT_EQ(plain.size(), 3u);
    // The targets are identical after five idle rounds, so the empty rounds drew nothing from the
    // random source.
    EXPECT_EQ(run(5), plain);
}

TEST(GossipTest, DeadMembersGetGossipForAWhileAsNonLiveDestinations) {
    auto config = testing::lan();
    // This exceeds the three members, so every eligible member becomes a target.
    config.gossip_nodes = 10;
    CoreHarness h(std::move(config), testing::local_identity());
    h.add_member("a", addr(2));
    h.add_member("d", addr(3));
    h.add_member("l", addr(4));
    const Bytes d = bytes_of("d"), l = bytes_of("l"), a = bytes_of("a");
    // a reports d dead, so d becomes Dead.
    h.deliver(addr(2), proto::Message{proto::Dead{1, d, a, 2000}});
    // l reports itself dead, so l becomes Left.
    h.deliver(addr(4), proto::Message{proto::Dead{1, l, l, 2000}});
    ASSERT_EQ(h->table().find(d)->state, MemberState::Dead);
    ASSERT_EQ(h->table().find(l)->state, MemberState::Left);
    // The start of d's window for gossip to the dead.
    const Nanos died = h->table().find(d)->state_changed;
    // Flushes through a, a live member, so only the leave notice below is queued.
    h.flush_broadcasts(addr(2));

    // The leave's Dead counts only towards live destinations.
    h.internals().queue_broadcast(update::Dead{bytes_of("local"), bytes_of("local"), testing::kLocalGeneration, 1},
                                  true);
    const Nanos window = h->config().gossip_to_the_dead.as_nanos();
    // One nanosecond before the window ends: a and the dead d get datagrams, and the left l gets
    // none.
    h.internals().gossip(died + window - 1);
    std::set<std::string> to;
    for (const auto& o : h.sent_datagrams()) to.insert(o.to.to_string());
    EXPECT_EQ(to, (std::set<std::string>{addr(2).to_string(), addr(3).to_string()}));
    EXPECT_EQ(transmissions(h.core(), "local"), 1u) << "counted for a, not for d";

    // At exactly died + window, d is no longer chosen, so the window excludes its end. a still
    // gets the leave notice, which has been counted only once so far.
    h.internals().gossip(died + window);
    const auto late = h.sent_datagrams();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].to, addr(2));
}

TEST(GossipTest, LastTransmissionReachesOnlyTheFirstTarget) {
    CoreHarness h(true);
    // With three members, the limit stays at the default 4.
    for (int i = 0; i < 3; ++i) h.add_member("m" + std::to_string(i), addr(static_cast<std::uint8_t>(10 + i)));
    h.flush_broadcasts(kStranger);
    h.internals().queue_broadcast(sized_suspect('z', 20), false);
    const std::uint32_t limit = h.internals().transmit_limit();
    // Stops one short of the limit, leaving the entry at limit - 1 transmissions.
    for (std::uint32_t i = 0; i + 1 < limit; ++i)
        ASSERT_TRUE(h.internals().send_datagram(kStranger, true, {}, true, limit));
    // Clears the flush and these sends before the round.
    h.drain_effects();

    // The first target takes the last transmission; the queue is then empty.
    h.internals().gossip(h.now());
    // The round stops after its first target, because the queue emptied and nothing is left to
    // gossip.
    EXPECT_EQ(sent_count(h), 1u);
    EXPECT_TRUE(h->broadcasts().empty());
}

// ---- Destinations in plaintext -----------------------------------------------

TEST(MaySendToTest, PlaintextOnlyToKnownAddresses) {
    // Plaintext harness.
    CoreHarness h(false);
    h.add_member("a", addr(2));
    h.add_member("d", addr(3));
    const Bytes d = bytes_of("d"), a = bytes_of("a");
    // d becomes Dead, but its address stays known.
    h.deliver(addr(2), proto::Message{proto::Dead{1, d, a, 2000}});
    h.drain_effects();

    EXPECT_TRUE(h.internals().may_send_to(addr(2)));
    EXPECT_TRUE(h.internals().may_send_to(addr(3))) << "a member in any state";
    // kStranger was never a member.
    EXPECT_FALSE(h.internals().may_send_to(kStranger));
    EXPECT_FALSE(h.internals().may_send_to(addr(2, 7947))) << "the port is part of the address";

    const proto::Message ack = proto::Ack{1};
    const std::size_t queued_before = h->broadcasts().size();
    // Refused before sealing: false, nothing recorded, and the queue and counts unchanged.
    EXPECT_FALSE(h.internals().send_datagram(kStranger, true, std::span(&ack, 1), true, 4));
    EXPECT_TRUE(h.internals().effects().empty());
    EXPECT_EQ(h->broadcasts().size(), queued_before);
    EXPECT_EQ(transmissions(h.core(), "local"), 0u);

    // d's address is allowed. The false argument marks it as a non-live destination.
    EXPECT_TRUE(h.internals().send_datagram(addr(3), false, std::span(&ack, 1), true, 4));
    EXPECT_EQ(sent_count(h), 1u);
}

TEST(MaySendToTest, WithKeysAnyAddress) {
    // Keyed, so the destination check passes for any address.
    CoreHarness h(true);
    EXPECT_TRUE(h.internals().may_send_to(kStranger));
    const proto::Message ack = proto::Ack{1};
    EXPECT_TRUE(h.internals().send_datagram(kStranger, true, std::span(&ack, 1), false, 4));
    EXPECT_EQ(sent_count(h), 1u);
}

TEST(MaySendToTest, PlaintextAddressAnnouncedInTheSameDatagram) {
    auto config = testing::lan();
    // Only one new member may be admitted from each incoming packet.
    config.max_new_members_per_packet = 1;
    CoreHarness h(std::move(config), testing::local_identity());
    const Bytes x = bytes_of("x"), y = bytes_of("y"), local = bytes_of("local");
    // Two Pings and two Alive records; the second Alive is refused by the
    // admission budget, but its address still counts as announced.
    const std::vector<proto::Message> packet{
        proto::Ping{5, local, y, addr(21)},
        proto::Ping{6, local, y, addr(22)},
        proto::Alive{{1, x, addr(20), {}, 1, 1, 2000}},
        proto::Alive{{1, y, addr(21), {}, 1, 1, 2000}},
    };
    // x at addr(20) is admitted first. y at addr(21) exceeds the budget and is refused.
    h.deliver(addr(21), packet);
    ASSERT_EQ(h->stats().members_refused, 1u);
    ASSERT_EQ(h->table().find(y), nullptr);

    // Only the Ping naming addr(21) is answered, because an Alive in the same packet announced
    // that address. addr(22) was never announced, so Ping 6 gets no Ack.
    const auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(21));
    const auto acks = testing::messages_of<proto::Ack>(sent[0]);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seq, 5u);
    // The announcement lasts for its own datagram only.
    EXPECT_FALSE(h.internals().may_send_to(addr(21)));
}

}  // namespace
}  // namespace corvane::core
