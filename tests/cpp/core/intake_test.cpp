// Received datagrams: what is dropped before any message is read, Pings and
// their Acks, the relay for other members' indirect probes, and the Acks and
// Nacks of the node's own probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "core_fixture_more.hpp"

namespace corvane::core::testing {
namespace {

// `from` is the address carried inside the Ping, where answers go, which may differ from the
// address the datagram arrives from.
proto::Message ping(std::uint32_t seq, std::string_view target, std::string_view source, const SocketAddress& from) {
    return proto::Ping{seq, proto::as_bytes(target), proto::as_bytes(source), from};
}

proto::Message indirect(std::uint32_t seq, std::string_view target, const SocketAddress& target_addr,
                        const SocketAddress& requester, bool nack) {
    // `nack` asks the relay to send a Nack back to `requester` if the target stays silent.
    return proto::IndirectPing{seq, proto::as_bytes(target), target_addr, requester, nack};
}

proto::Message alive(std::string_view name, const SocketAddress& address, std::uint32_t inc = 1) {
    return proto::Alive{record(proto::as_bytes(name), address, inc, 2000)};
}

// The single message of a kind in a datagram, checked to be there once.
template <class T>
T first_of(const Opened& o) {
    const auto all = messages_of<T>(o);
    EXPECT_FALSE(all.empty());
    // A default T is returned when none is found, so a failed EXPECT does not also read past an
    // empty vector.
    return all.empty() ? T{} : all.front();
}

// ---- Before any message is read -----------------------------------------------

// A sealed-looking packet of `size` bytes whose stamp lies absurdly far ahead:
// the replay check refuses it, so reaching that check is visible.
Bytes far_future_packet(std::size_t size) {
    Bytes p(size, 0);
    // Byte 3 set to 1 marks the packet sealed; bytes 8 to 15 all 0xff make the largest value eight
    // bytes can hold, and every other byte stays zero.
    p[0] = 'c';
    p[1] = 'v';
    p[2] = 1;
    p[3] = 1;  // sealed
    for (std::size_t i = 8; i < 16; ++i) p[i] = 0xff;
    return p;
}

TEST(IntakeTest, SizeLimitIsCheckedBeforeTheReplayWindow) {
    CoreHarness h(true);
    const std::uint64_t limit = h->config().udp_max_payload;

    // One byte over the limit counts as a decode error and never reaches the replay check.
    h->on_datagram(h.now(), addr(2), far_future_packet(limit + 1));
    EXPECT_EQ(h->stats().decode_errors, 1u);
    EXPECT_EQ(h->stats().replays_dropped, 0u);

    // Exactly at the limit, the packet passes the size check and is refused by the replay window,
    // so the limit is inclusive; neither packet counts as received.
    h->on_datagram(h.now(), addr(2), far_future_packet(limit));
    EXPECT_EQ(h->stats().decode_errors, 1u);
    EXPECT_EQ(h->stats().replays_dropped, 1u);
    EXPECT_EQ(h->stats().packets_received, 0u);
    EXPECT_TRUE(h.drain_effects().empty());
}

TEST(IntakeTest, SameSealedDatagramTwiceIsHandledOnce) {
    CoreHarness h(true);
    const Bytes packet = h.seal(std::vector<proto::Message>{ping(7, "local", "x", addr(2))});

    // The Ping is answered once with one datagram.
    h->on_datagram(h.now(), addr(2), packet);
    EXPECT_EQ(h->stats().packets_received, 1u);
    EXPECT_EQ(h.sent_datagrams().size(), 1u);

    // The identical copy reuses the nonce already seen, so it is dropped before handling and
    // yields no effects.
    h->on_datagram(h.now(), addr(2), packet);
    EXPECT_EQ(h->stats().packets_received, 1u);
    EXPECT_EQ(h->stats().replays_dropped, 1u);
    EXPECT_TRUE(h.drain_effects().empty());
}

TEST(IntakeTest, PlaintextHasNoReplayProtection) {
    CoreHarness h;
    h.add_member("x", addr(2));
    h.drain_effects();
    const Bytes packet = h.seal(std::vector<proto::Message>{ping(7, "local", "x", addr(2))});
    h->on_datagram(h.now(), addr(2), packet);
    h->on_datagram(h.now(), addr(2), packet);
    // add_member accounts for one received packet, so the two identical copies bring the count to
    // 3, and both are answered.
    EXPECT_EQ(h->stats().packets_received, 3u);
    EXPECT_EQ(h->stats().replays_dropped, 0u);
    EXPECT_EQ(h.sent_datagrams().size(), 2u);
}

TEST(IntakeTest, PacketsThatDoNotOpenAreCountedByCause) {
    const proto::Message m = ping(1, "local", "x", addr(2));
    struct Case {
        const char* what;
        bool keyed;
        std::function<Bytes(CoreHarness&)> packet;
        std::uint64_t want_decrypt;
        std::uint64_t want_decode;
    };
    // This seals `m` with a codec built from another config at the given stamp, so the test
    // controls what differs from the node's own codec.
    const auto sealed_by = [&](CoreConfig config, std::uint64_t stamp) {
        const proto::Codec other = peer_codec(config);
        Bytes out;
        EXPECT_TRUE(other.seal(proto::PacketKind::Datagram, std::span(&m, 1), peer_nonce(stamp), out).ok());
        return out;
    };
    const Case cases[] = {
        {"unknown key id", true,
         [&](CoreHarness& h) {
             CoreConfig c = lan(false);
             std::vector<proto::Key> keys;
             // The sender seals with key 0x22, which the keyed node does not share, so opening
             // fails as a decrypt failure.
             keys.push_back(filled_key(0x22));
             c.security = std::move(keys);
             return sealed_by(std::move(c), h->clock_ms());
         },
         1, 0},
        {"tampered ciphertext", true,
         [&](CoreHarness& h) {
             Bytes p = h.seal(std::span(&m, 1));
             // Flipping a bit of the last byte makes authentication fail: a decrypt failure, not a
             // decode error.
             p[p.size() - 1] ^= 1;
             return p;
         },
         1, 0},
        {"garbage", true, [](CoreHarness&) { return Bytes(40, 0x5a); }, 0, 1},
        {"sealed packet to a plaintext node", false,
         [&](CoreHarness& h) { return sealed_by(lan(true), h->clock_ms()); }, 0, 1},
        {"other cluster label", false,
         [&](CoreHarness&) {
             CoreConfig c = lan(false);
             // A different cluster label in plaintext makes the packet a decode error; stamp 0
             // works here because plaintext has no replay window.
             c.cluster = "elsewhere";
             return sealed_by(std::move(c), 0);
         },
         0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh harness, so every counter starts at zero.
        CoreHarness h(c.keyed);
        h->on_datagram(h.now(), addr(2), c.packet(h));
        EXPECT_EQ(h->stats().decrypt_failures, c.want_decrypt);
        EXPECT_EQ(h->stats().decode_errors, c.want_decode);
        EXPECT_EQ(h->stats().packets_received, 0u);
        EXPECT_EQ(h->stats().replays_dropped, 0u);
        EXPECT_TRUE(h.drain_effects().empty());
    }
}

TEST(IntakeTest, NonceOfAPacketThatFailedToOpenIsNotRemembered) {
    CoreHarness h(true);
    const proto::Message m = ping(1, "local", "x", addr(2));
    const Bytes good = h.seal(std::span(&m, 1));
    Bytes bad = good;
    bad[bad.size() - 1] ^= 1;

    // The tampered copy fails to open first. If its nonce were remembered anyway, the good packet
    // with the same nonce would then be dropped as a replay.
    h->on_datagram(h.now(), addr(2), bad);
    EXPECT_EQ(h->stats().decrypt_failures, 1u);
    h->on_datagram(h.now(), addr(2), good);
    EXPECT_EQ(h->stats().packets_received, 1u);
    EXPECT_EQ(h->stats().replays_dropped, 0u);
}

// ---- Pings ---------------------------------------------------------------------

TEST(IntakeTest, MisdirectedPingIsCountedAndTheRestOfTheDatagramStillHandled) {
    CoreHarness h;
    // The Ping names "other" as target, so it is counted as misdirected and unanswered, yet the
    // Alive after it still admits x.
    h.deliver(addr(2), std::vector<proto::Message>{ping(3, "other", "x", addr(2)), alive("x", addr(2))});
    EXPECT_EQ(h->stats().misdirected, 1u);
    EXPECT_TRUE(h.sent_datagrams().empty());
    EXPECT_NE(member(h.core(), "x"), nullptr);
}

TEST(IntakeTest, WithKeysAPingFromAStrangerIsAnsweredAtItsSourceAddress) {
    CoreHarness h(true);
    // The datagram comes from addr(8), but the Ack goes to addr(7), the source address inside the
    // Ping.
    h.deliver(addr(8), ping(77, "local", "stranger", addr(7)));

    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(7));
    ASSERT_FALSE(sent[0].messages.empty());
    ASSERT_TRUE(std::holds_alternative<proto::Ack>(sent[0].messages[0]));
    EXPECT_EQ(std::get<proto::Ack>(sent[0].messages[0]).seq, 77u);
    // The node's own announcement rides along.
    const auto alives = messages_of<proto::Alive>(sent[0]);
    ASSERT_EQ(alives.size(), 1u);
    EXPECT_EQ(text(alives[0].record.name), "local");
}

TEST(IntakeTest, InPlaintextAPingIsAnsweredOnlyAtAKnownOrAnnouncedAddress) {
    CoreHarness h;
    h.deliver(addr(8), ping(1, "local", "stranger", addr(7)));
    EXPECT_TRUE(h.sent_datagrams().empty());

    // An Alive in the same datagram announces the address, wherever it
    // stands in the datagram. Here it claims the local name, so nobody is
    // admitted and the address stays unknown afterwards.
    h.deliver(addr(8), std::vector<proto::Message>{ping(2, "local", "stranger", addr(7)), alive("local", addr(7))});
    EXPECT_EQ(h->stats().name_conflicts, 1u);
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(7));
    EXPECT_EQ(first_of<proto::Ack>(sent[0]).seq, 2u);

    // The announcement held for that datagram only.
    h.deliver(addr(8), ping(3, "local", "stranger", addr(7)));
    EXPECT_TRUE(h.sent_datagrams().empty());

    // A member's address needs no announcement.
    h.add_member("m", addr(5));
    h.drain_effects();
    h.deliver(addr(8), ping(4, "local", "m", addr(5)));
    sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(5));
}

TEST(IntakeTest, PushPullStateInADatagramIsIgnored) {
    CoreHarness h(true);
    const std::vector<proto::PushPullEntry> entries = {
        {MemberState::Alive, record(proto::as_bytes("p"), addr(2), 1, 2000)},
        {MemberState::Suspect, record(proto::as_bytes("local"), addr(1), 0, kLocalGeneration)}};
    // One entry claims the local node is Suspect; the checks below show it bumped no incarnation
    // and admitted no member.
    h.deliver(addr(2), std::vector<proto::Message>{proto::PushPullState{true, proto::PushPullEntries(entries)},
                                                   ping(5, "local", "x", addr(2))});
    EXPECT_EQ(h->stats().packets_received, 1u);
    EXPECT_EQ(member(h.core(), "p"), nullptr);
    EXPECT_EQ(h->local().incarnation, 0u);
    EXPECT_FALSE(h->joined());
    // The rest of the datagram is handled.
    EXPECT_EQ(h.sent_datagrams().size(), 1u);
}

// A leave notice counts a transmission only towards a live member; Acks go
// out after the leave as before, and the datagram that retires the notice
// completes the leave.
TEST(IntakeTest, AcksCountTheLeaveNoticeOnlyTowardsLiveMembersAndCompleteTheLeave) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    // The Leave returns its sequence number, which later identifies its Done reply; no reply comes
    // until the notice is retired.
    const std::uint64_t leave = h->on_command(h.now(), command::Leave{});
    ASSERT_TRUE(replies(h.drain_outputs()).empty());
    // Counts how often the local leave notice has gone out.
    const auto transmissions = [&] { return queued_about(h.core(), "local")->first.first; };
    // The leave's gossip round reached the one member.
    ASSERT_EQ(transmissions(), 1u);
    ASSERT_EQ(h.internals().transmit_limit(), 4u);
    h.drain_effects();

    // Each answer to the stranger at addr(9) carries the leave notice but does not raise its
    // count, since addr(9) is no live member.
    for (int i = 0; i < 3; ++i) h.deliver(addr(8), ping(10, "local", "stranger", addr(9)));
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& d : sent) {
        EXPECT_EQ(d.to, addr(9));
        EXPECT_EQ(messages_of<proto::Dead>(d).size(), 1u);
    }
    EXPECT_EQ(transmissions(), 1u);
    EXPECT_TRUE(h.drain_outputs().empty());

    // Answers to member a count: 1 becomes 2, then 3.
    h.deliver(addr(2), ping(11, "local", "a", addr(2)));
    h.deliver(addr(2), ping(12, "local", "a", addr(2)));
    EXPECT_EQ(transmissions(), 3u);
    EXPECT_TRUE(h.drain_outputs().empty());
    // The fourth transmission reaches the limit of 4, which retires the notice and completes the
    // leave with Done.
    h.deliver(addr(2), ping(13, "local", "a", addr(2)));
    EXPECT_FALSE(queued_about(h.core(), "local"));
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].seq, leave);
    EXPECT_EQ(r[0].result, ReplyResult::Done);
}

// ---- Relaying indirect probes ------------------------------------------------

TEST(RelayTest, IndirectPingForALeftTargetIsAnsweredWithItsLeaveNotice) {
    CoreHarness h(true);
    h.add_member("t", addr(3), 6, 4000);
    // A Dead sent by t about itself, at t's own incarnation and generation, leaves t in state
    // Left.
    h.deliver(addr(3), proto::Dead{6, proto::as_bytes("t"), proto::as_bytes("t"), 4000});
    ASSERT_EQ(member(h.core(), "t")->state, MemberState::Left);
    h.drain_effects();

    // For a Left target, the requester at addr(4) gets t's stored notice at once, and no Ping goes
    // to t.
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), true));
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(4));
    ASSERT_TRUE(std::holds_alternative<proto::Dead>(sent[0].messages[0]));
    const auto notice = std::get<proto::Dead>(sent[0].messages[0]);
    EXPECT_EQ(text(notice.member), "t");
    EXPECT_EQ(text(notice.from), "t");
    EXPECT_EQ(notice.incarnation, 6u);
    EXPECT_EQ(notice.generation, 4000u);

    // No relay was set up: nothing follows, and the relay counter is untouched.
    run_until(h, h.now() + secs(1));
    for (const auto& d : h.sent_datagrams()) {
        EXPECT_NE(d.to, addr(3));
        EXPECT_TRUE(messages_of<proto::Nack>(d).empty());
    }
    // The next relay still takes sequence 1, so answering the Left target used no relay number.
    h.deliver(addr(8), indirect(43, "u", addr(5), addr(4), false));
    auto relay = datagrams_to(h.sent_datagrams(), addr(5));
    ASSERT_EQ(relay.size(), 1u);
    EXPECT_EQ(first_of<proto::Ping>(relay[0]).seq, 1u);
}

struct NackTiming {
    Duration probe_interval;
    Duration probe_timeout;
    Nanos nack_after;  // 4/5 of the smaller of the timeout and the interval's rest
};

TEST(RelayTest, UnansweredRelayOwesANackAtFourFifthsOfTheMarginAndExpiresAfterTheTimeout) {
    // Each case traced as 4/5 of min(timeout, interval minus timeout): 1000/500 gives min(500,
    // 500), so 400 ms. 1000/800 gives min(800, 200), so 160 ms. 1000/200 gives min(200, 800), so
    // 160 ms. Timeout 3 ns gives min(3, huge), so 4/5 of 3 ns rounds down to 2 ns.
    const NackTiming timings[] = {
        {Duration::from_millis(1000), Duration::from_millis(500), ms(400)},
        {Duration::from_millis(1000), Duration::from_millis(800), ms(160)},
        {Duration::from_millis(1000), Duration::from_millis(200), ms(160)},
        {Duration::from_nanos(1'000'000'007), Duration::from_nanos(3), 2},
    };
    for (const auto& t : timings) {
        SCOPED_TRACE(t.nack_after);
        CoreConfig c = lan(true);
        c.probe_interval = t.probe_interval;
        c.probe_timeout = t.probe_timeout;
        c.gossip_interval = t.probe_interval;
        CoreHarness h(std::move(c), local_identity());
        const Nanos start = h.now();

        h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), true));
        auto sent = h.sent_datagrams();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, addr(3));
        const auto p = first_of<proto::Ping>(sent[0]);
        // Relay Pings are numbered by the node itself, starting at 1, and carry the node's own
        // name and address as source.
        EXPECT_EQ(p.seq, 1u);
        EXPECT_EQ(text(p.target), "t");
        EXPECT_EQ(text(p.source), "local");
        EXPECT_EQ(p.source_addr, addr(1));
        // The deadline must come no later than the Nack time, or no tick would fire when the Nack
        // is due.
        EXPECT_LE(h->next_deadline(), start + t.nack_after);

        if (t.nack_after > 1) {
            // One nanosecond before the due time, no Nack has gone out yet.
            set_time(h, start + t.nack_after - 1);
            h.tick();
            EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
        }
        set_time(h, start + t.nack_after);
        h.tick();
        auto nacks = datagrams_to(h.sent_datagrams(), addr(4));
        ASSERT_EQ(nacks.size(), 1u);
        // A Nack travels alone: no broadcast rides along.
        ASSERT_EQ(nacks[0].messages.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<proto::Nack>(nacks[0].messages[0]));
        EXPECT_EQ(std::get<proto::Nack>(nacks[0].messages[0]).seq, 42u);

        // Once the timeout passed, the entry is gone: a late Ack goes nowhere.
        set_time(h, start + t.probe_timeout.as_nanos());
        h.tick();
        EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
        h.deliver(addr(3), proto::Ack{1});
        EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
    }
}

TEST(RelayTest, NackDueAndExpiryInTheSameTickSendTheNackFirst) {
    CoreHarness h(true);
    const Nanos start = h.now();
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), true));
    h.drain_effects();
    // One tick after the timeout: both are due.
    set_time(h, start + secs(2));
    h.tick();
    auto nacks = datagrams_to(h.sent_datagrams(), addr(4));
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(first_of<proto::Nack>(nacks[0]).seq, 42u);
    h.deliver(addr(3), proto::Ack{1});
    EXPECT_TRUE(h.sent_datagrams().empty());
}

TEST(RelayTest, RelayWithoutNackRequestSendsNoNack) {
    CoreHarness h(true);
    const Nanos start = h.now();
    // Without the Nack flag, the requester hears nothing while the target stays silent.
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), false));
    h.drain_effects();
    run_until(h, start + secs(1));
    EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
}

TEST(RelayTest, TargetsAckIsPassedBackWithTheRequestersSequenceNumber) {
    CoreHarness h(true);
    const Nanos start = h.now();
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), true));
    h.drain_effects();

    h.advance(ms(100));
    // The target answers relay sequence 1, and the Ack goes back to addr(4) under the requester's
    // own number, 42.
    h.deliver(addr(3), proto::Ack{1});
    auto sent = h.sent_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(4));
    ASSERT_TRUE(std::holds_alternative<proto::Ack>(sent[0].messages[0]));
    EXPECT_EQ(std::get<proto::Ack>(sent[0].messages[0]).seq, 42u);

    // The entry is gone: no Nack, and a second Ack is not passed on.
    run_until(h, start + secs(1));
    EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
    h.deliver(addr(3), proto::Ack{1});
    EXPECT_TRUE(datagrams_to(h.sent_datagrams(), addr(4)).empty());
}

// Answers to a requester never count as sent to a live member, even when
// the requester is one: the leave notice riding along keeps its count.
TEST(RelayTest, AnswersToTheRequesterDoNotCountTheLeaveNotice) {
    CoreHarness h(true);
    h.add_member("r", addr(4));
    h.add_member("t", addr(3), 6, 4000);
    h.deliver(addr(3), proto::Dead{6, proto::as_bytes("t"), proto::as_bytes("t"), 4000});
    h->on_command(h.now(), command::Leave{});
    h.drain_effects();
    const auto transmissions = [&] { return queued_about(h.core(), "local")->first.first; };
    const auto before = transmissions();

    // The answer for a Left target, then a relayed Ack.
    h.deliver(addr(4), indirect(42, "t", addr(3), addr(4), false));
    h.deliver(addr(4), indirect(43, "u", addr(5), addr(4), false));
    h.deliver(addr(5), proto::Ack{1});
    auto sent = datagrams_to(h.sent_datagrams(), addr(4));
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& d : sent) {
        const auto notices = messages_of<proto::Dead>(d);
        EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const proto::Dead& n) {
            return text(n.member) == "local" && text(n.from) == "local";
        }));
    }
    EXPECT_EQ(first_of<proto::Ack>(sent[1]).seq, 43u);
    EXPECT_EQ(transmissions(), before);
}

TEST(RelayTest, RelayNumbersFollowTheSharedProbeCounterAndReplaceNothingElse) {
    CoreHarness h(true);
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), false));
    // A second request for the same target from another requester gets the next number, 2, and
    // leaves the first entry in place.
    h.deliver(addr(8), indirect(43, "t", addr(3), addr(5), false));
    auto sent = datagrams_to(h.sent_datagrams(), addr(3));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_of<proto::Ping>(sent[0]).seq, 1u);
    EXPECT_EQ(first_of<proto::Ping>(sent[1]).seq, 2u);

    // Each Ack finds its own requester.
    h.deliver(addr(3), proto::Ack{2});
    h.deliver(addr(3), proto::Ack{1});
    auto back = h.sent_datagrams();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].to, addr(5));
    EXPECT_EQ(first_of<proto::Ack>(back[0]).seq, 43u);
    EXPECT_EQ(back[1].to, addr(4));
    EXPECT_EQ(first_of<proto::Ack>(back[1]).seq, 42u);
}

TEST(RelayTest, InPlaintextOnlyAKnownOrAnnouncedRequesterIsServed) {
    CoreHarness h;
    h.add_member("t", addr(3));
    h.drain_effects();

    // In plaintext the unknown requester at addr(4) is ignored; the Alive for r in the next
    // datagram makes it servable.
    h.deliver(addr(8), indirect(42, "t", addr(3), addr(4), true));
    EXPECT_TRUE(h.sent_datagrams().empty());

    h.deliver(addr(8), std::vector<proto::Message>{indirect(42, "t", addr(3), addr(4), true), alive("r", addr(4))});
    auto relay = datagrams_to(h.sent_datagrams(), addr(3));
    ASSERT_EQ(relay.size(), 1u);
    const auto p = first_of<proto::Ping>(relay[0]);
    EXPECT_EQ(text(p.target), "t");
    // The ignored request took no relay number.
    EXPECT_EQ(p.seq, 1u);
}

// ---- Acks and Nacks of the node's own probe -----------------------------------

TEST(ProbeReplyTest, AcksAndNacksCountOnlyForTheProbeInFlight) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    // Moving to the probe tick and ticking starts a probe of a, the only member.
    set_time(h, h->next_probe_tick());
    h.tick();
    ASSERT_TRUE(h->probe().in_flight());
    const std::uint32_t seq = h->probe().seq;
    h.drain_effects();

    // Nack and Ack numbered seq+1 belong to no probe in flight and change nothing.
    h.deliver(addr(2), proto::Nack{seq + 1});
    h.deliver(addr(2), proto::Ack{seq + 1});
    EXPECT_EQ(h->probe().nacks, 0u);
    EXPECT_FALSE(h->probe().acked);
    EXPECT_TRUE(h.sent_datagrams().empty());

    // Two Nacks with the same sequence number count as two; duplicates are not merged.
    h.deliver(addr(2), std::vector<proto::Message>{proto::Nack{seq}, proto::Nack{seq}});
    EXPECT_EQ(h->probe().nacks, 2u);
    h.deliver(addr(2), proto::Ack{seq});
    EXPECT_TRUE(h->probe().acked);
    // An Ack for the probe is no relay answer.
    EXPECT_TRUE(h.sent_datagrams().empty());
}

TEST(ProbeReplyTest, AnswersAfterTheProbeEndedAreNotCounted) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    set_time(h, h->next_probe_tick());
    h.tick();
    const std::uint32_t seq = h->probe().seq;
    // The Leave ends the probe in flight, so its later answers are ignored.
    h->on_command(h.now(), command::Leave{});
    ASSERT_FALSE(h->probe().in_flight());

    h.deliver(addr(2), proto::Nack{seq});
    h.deliver(addr(2), proto::Ack{seq});
    EXPECT_EQ(h->probe().nacks, 0u);
    EXPECT_FALSE(h->probe().acked);
}

}  // namespace
}  // namespace corvane::core::testing
