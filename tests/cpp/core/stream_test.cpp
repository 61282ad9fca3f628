// Stream requests: opening and settling outbound requests, answering inbound
// streams, the push-pull merge, and the replay rules of stream frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "core_fixture_more.hpp"

namespace corvane::core::testing {
namespace {

// Generation given to every peer record built by entry unless a test passes another; MergeTest
// adds member "a" with this same value, so kPeerGeneration + 1 there reads as a conflicting
// generation.
constexpr std::uint64_t kPeerGeneration = 2000;

// Builds one push-pull entry from a state and a record; incarnation defaults to 1 and generation
// to kPeerGeneration, so most callers only give the state, name and address.
proto::PushPullEntry entry(MemberState state, std::string_view name, const SocketAddress& address,
                           std::uint32_t inc = 1, std::uint64_t gen = kPeerGeneration) {
    return {state, record(proto::as_bytes(name), address, inc, gen)};
}

// A PushPullState message over `entries`, which must outlive it.
proto::Message state_msg(const std::vector<proto::PushPullEntry>& entries, bool join = false) {
    // The join flag defaults to false, the form the periodic exchange below sends; join tests pass
    // true.
    return proto::PushPullState{join, proto::PushPullEntries(entries)};
}

// The target defaults to "local", the local node's name in these tests, so the Ping is addressed
// to this core; another target makes it misdirected. The sender is "peer" at addr(2).
proto::Message ping_local(std::uint32_t seq, std::string_view target = "local") {
    return proto::Ping{seq, proto::as_bytes(target), proto::as_bytes("peer"), addr(2)};
}

// A core that starts a join with one seed and hands back its request id.
StreamId start_join(CoreHarness& h, const SocketAddress& seed = addr(5)) {
    h->on_command(h.now(), command::Join{{seed}});
    const auto effects = h.drain_effects();
    const auto ids = opened_ids(effects);
    // ASSERT macros only work in functions returning void, so a count other than one is reported
    // with EXPECT and the function still returns, falling back to id 0 when nothing opened.
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? 0 : ids.front();
}

// ---- Opening requests and sending the state ---------------------------------

TEST(StreamRequestTest, FirstRequestIdIsZeroAndTheStateListsTheLocalNodeThenMembersByName) {
    CoreHarness h(true);
    // Added out of name order and with distinct incarnations, so the checks below show sorting by
    // name and can tell "a" (incarnation 4) from "b".
    h.add_member("b", addr(3), 2);
    h.add_member("a", addr(2), 4);
    // Discards the effects of adding the members so the Join's effects stand alone.
    h.drain_effects();

    h->on_command(h.now(), command::Join{{addr(5)}});
    const auto effects = h.drain_effects();
    // Exactly two effects: the OpenStream first, then the send of the local state on that stream.
    ASSERT_EQ(effects.size(), 2u);
    const auto* open = std::get_if<effect::OpenStream>(&effects[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->id, 0u);
    EXPECT_EQ(open->to, addr(5));
    // Decodes the PushPullState frames sent on stream 0, the first outbound id.
    const auto states = states_on(h, effects, 0);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].join);
    ASSERT_EQ(states[0].entries.size(), 3u);
    // The local node leads, Alive at addr(1) with its own generation, ahead of the sorted members.
    EXPECT_EQ(text(states[0].entries[0].name), "local");
    EXPECT_EQ(states[0].entries[0].state, MemberState::Alive);
    EXPECT_EQ(states[0].entries[0].address, addr(1));
    EXPECT_EQ(states[0].entries[0].generation, kLocalGeneration);
    EXPECT_EQ(text(states[0].entries[1].name), "a");
    EXPECT_EQ(states[0].entries[1].incarnation, 4u);
    EXPECT_EQ(text(states[0].entries[2].name), "b");

    // A second request takes the next id, so outbound ids count up from zero.
    h->on_command(h.now(), command::Join{{addr(6)}});
    EXPECT_EQ(opened_ids(h.drain_effects()), std::vector<StreamId>{1});
}

// ---- Inbound streams -----------------------------------------------------------

TEST(InboundStreamTest, PushPullIsMergedThenAnsweredWithTheFullStateThenClosed) {
    // Runs once with a plain state and once with a join state; only the joined() outcome differs
    // between them.
    for (const bool join : {false, true}) {
        SCOPED_TRACE(join);
        CoreHarness h(true);
        const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Alive, "p", addr(2))};
        // Delivers one stream frame on inbound stream 7 and lets the core answer it.
        answer(h, inbound(7), stream_packet(h, state_msg(entries, join)));

        // One frame counts as one received packet and one push-pull served.
        EXPECT_EQ(h->stats().packets_received, 1u);
        EXPECT_EQ(h->stats().push_pulls_served, 1u);
        // A join-flagged inbound state marks this core as joined; a plain one leaves it unjoined.
        EXPECT_EQ(h->joined(), join);
        // Merging the unknown Alive entry "p" adds it and raises one MemberJoined.
        EXPECT_EQ(outputs_of<output::MemberJoined>(h.drain_outputs()).size(), 1u);
        const auto effects = h.drain_effects();
        // The reply goes out before the close, both on the same inbound id.
        ASSERT_EQ(effects.size(), 2u);
        ASSERT_TRUE(std::holds_alternative<effect::SendOnStream>(effects[0]));
        ASSERT_TRUE(std::holds_alternative<effect::CloseStream>(effects[1]));
        EXPECT_EQ(std::get<effect::CloseStream>(effects[1]).id, inbound(7));
        const auto states = states_on(h, effects, inbound(7));
        ASSERT_EQ(states.size(), 1u);
        // The answer never carries the join flag, even when the request did.
        EXPECT_FALSE(states[0].join);
        // The answer already lists "p", so the merge runs before the reply state is built.
        ASSERT_EQ(states[0].entries.size(), 2u);
        EXPECT_EQ(text(states[0].entries[0].name), "local");
        EXPECT_EQ(text(states[0].entries[1].name), "p");
    }
}

TEST(InboundStreamTest, FirstActingMessageDecidesTheAnswer) {
    // frame holds the messages sealed into one stream frame, want_acks the Ack sequence numbers
    // expected back, want_misdirected the expected misdirected count.
    struct Case {
        const char* what;
        std::vector<proto::Message> frame;
        std::vector<std::uint32_t> want_acks;
        std::uint64_t want_misdirected;
    };
    // Acks and Nacks are skipped as not acting and only the first acting message is handled: a
    // second Ping is never acked, and a Ping for another name makes the frame misdirected even
    // though a Ping for this node follows it.
    const Case cases[] = {
        {"ping", {ping_local(9)}, {9}, 0},
        {"ack then ping", {proto::Ack{5}, ping_local(9)}, {9}, 0},
        {"two pings", {ping_local(9), ping_local(10)}, {9}, 0},
        {"ping for another name", {ping_local(9, "other"), ping_local(10)}, {}, 1},
        {"nothing that acts", {proto::Ack{5}, proto::Nack{6}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h(true);
        answer(h, inbound(3), stream_packet(h, c.frame));
        const auto effects = h.drain_effects();
        std::vector<std::uint32_t> acks;
        // Opens every frame sent on the stream and gathers its Ack sequence numbers, so a case
        // expecting none also checks that no Ack went out.
        for (const auto& s : effects_of<effect::SendOnStream>(effects)) {
            EXPECT_EQ(s.id, inbound(3));
            auto o = open_frame(h.codec(), s);
            ASSERT_TRUE(o);
            for (const auto& a : messages_of<proto::Ack>(*o)) acks.push_back(a.seq);
        }
        EXPECT_EQ(acks, c.want_acks);
        // Every case, including those that send nothing, closes the inbound stream exactly once.
        EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{inbound(3)});
        EXPECT_EQ(effects.back().index(), 3u);  // the close comes last
        EXPECT_EQ(h->stats().misdirected, c.want_misdirected);
        // The frame counts as one packet however many messages it holds.
        EXPECT_EQ(h->stats().packets_received, 1u);
    }
}

TEST(InboundStreamTest, AfterLeaveTheStateShowsTheLocalNodeAsLeft) {
    CoreHarness h(true);
    // Leaving changes the local node's own state before any stream arrives.
    h->on_command(h.now(), command::Leave{});
    h.drain_effects();
    const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Alive, "p", addr(2))};
    answer(h, inbound(1), stream_packet(h, state_msg(entries)));
    const auto states = states_on(h, h.drain_effects(), inbound(1));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(text(states[0].entries[0].name), "local");
    // The answer reports the local node as Left, not Alive.
    EXPECT_EQ(states[0].entries[0].state, MemberState::Left);
}

// A stream frame is copied into the core's receive buffer, which then stays
// the same allocation for the datagrams after it: a frame handed over in
// place of the buffer would leave the next datagram to allocate again.
TEST(InboundStreamTest, FramesAreCopiedIntoTheReusedReceiveBuffer) {
    CoreHarness h(true);
    // A first datagram larger than the frame and the datagram after it.
    const Bytes meta = meta_of_size(200);
    // add_member delivers one datagram (packets_received is 1 below); its 200-byte meta makes that
    // datagram larger than the ping frame and ping datagram that follow, so the buffer never needs
    // to grow.
    h.add_member("peer", addr(2), 1, kPeerGeneration, meta);
    h.drain_effects();
    ASSERT_EQ(h->stats().packets_received, 1u);
    // A reference into the core, so the later checks read the buffer's current pointer and
    // capacity.
    const Bytes& buffer = h.internals().receive_buffer();
    const std::uint8_t* storage = buffer.data();
    const std::size_t capacity = buffer.capacity();
    ASSERT_NE(storage, nullptr);

    answer(h, inbound(1), stream_packet(h, ping_local(2)));
    EXPECT_EQ(h->stats().packets_received, 2u);
    // Same pointer and capacity after the frame: it was copied into the existing allocation rather
    // than swapped in.
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.capacity(), capacity);

    // The next datagram still reuses that allocation.
    h.deliver(addr(2), ping_local(3));
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(h->stats().packets_received, 3u);
}

// ---- Replay rules on streams ---------------------------------------------------

// A keyed core whose cutoff lies 30 s below its clock of 100 s, so stamps
// below 70,000 ms are stale.
CoreHarness core_with_cutoff() {
    CoreHarness h(lan(true), local_identity(), secs(100));
    // One received datagram, after which the next line expects the replay cutoff at 70,000 ms; the
    // Ack's sequence number plays no part in the tests.
    h.deliver(addr(9), proto::Message{proto::Ack{12345}});
    EXPECT_EQ(h->replay().cutoff(), 70'000u);
    // Drops the effects of that delivery so callers start with none queued.
    h.drain_effects();
    return h;
}

TEST(InboundStreamTest, StaleRequestIsAnsweredWithTheLocalNodeAloneAndNotBelieved) {
    CoreHarness h = core_with_cutoff();
    const Stats before = h->stats();
    // Besides the new member "p", the request claims the local node is Suspect at incarnation 0;
    // believing it would force a refutation, so an incarnation still at 0 later shows it was
    // ignored.
    const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Alive, "p", addr(2)),
                                                       entry(MemberState::Suspect, "local", addr(1), 0)};
    // Stamped at 60,000 ms, below the 70,000 ms cutoff, and flagged as a join.
    answer(h, inbound(1), stream_packet(h, state_msg(entries, true), 60'000));

    EXPECT_EQ(h->stats().replays_dropped, before.replays_dropped + 1);
    // A stale frame is counted only as a dropped replay: not as a received packet and not as a
    // push-pull served.
    EXPECT_EQ(h->stats().packets_received, before.packets_received);
    EXPECT_EQ(h->stats().push_pulls_served, before.push_pulls_served);
    // Nothing from the request was merged and its join flag had no effect.
    EXPECT_EQ(h->table().size(), 0u);
    EXPECT_EQ(h->local().incarnation, 0u);
    EXPECT_FALSE(h->joined());
    const auto effects = h.drain_effects();
    const auto states = states_on(h, effects, inbound(1));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].join);
    // The answer holds the local node alone.
    ASSERT_EQ(states[0].entries.size(), 1u);
    EXPECT_EQ(text(states[0].entries[0].name), "local");
    // Stale or not, the inbound stream is closed.
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{inbound(1)});

    // A stale Ping gets no Ack.
    answer(h, inbound(2), stream_packet(h, ping_local(4), 60'000));
    const auto after_ping = h.drain_effects();
    EXPECT_TRUE(effects_of<effect::SendOnStream>(after_ping).empty());
    EXPECT_EQ(closed_ids(after_ping), std::vector<StreamId>{inbound(2)});
    // Each stale frame adds one dropped replay.
    EXPECT_EQ(h->stats().replays_dropped, before.replays_dropped + 2);
}

TEST(InboundStreamTest, StaleRequestAnswerIsNotMadeOfTheMembers) {
    CoreHarness h = core_with_cutoff();
    // With a member in the table, an answer built from the members would list two entries.
    h.add_member("m", addr(4));
    const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Alive, "p", addr(2))};
    answer(h, inbound(1), stream_packet(h, state_msg(entries), 60'000));
    const auto states = states_on(h, h.drain_effects(), inbound(1));
    ASSERT_EQ(states.size(), 1u);
    // Still only the local entry.
    EXPECT_EQ(states[0].entries.size(), 1u);
}

// One bad answer to a join request: what labels the case, frame builds its bytes against the
// running harness, and counter points at the Stats field that should rise by one, or is null when
// only the push-pull failure is checked.
struct FrameFailure {
    const char* what;
    std::function<Bytes(CoreHarness&)> frame;
    std::uint64_t Stats::*counter;
};

TEST(OutboundStreamTest, BadAnswersFailTheRequestAndCloseTheStream) {
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5))};
    // Stamps are judged against a clock of 100 s and the 70,000 ms cutoff set up in the loop, so
    // 60,000 ms is stale, while clock + 2^40 + 1 ms is dropped as a replay rather than asked again
    // like the window + 1 stamps in later tests.
    const FrameFailure cases[] = {
        {"frame above the stream limit", [](CoreHarness& h) { return Bytes(h->config().max_stream_frame + 1, 0); },
         &Stats::decode_errors},
        {"stamp too far ahead",
         [&](CoreHarness& h) {
             return stream_packet(h, state_msg(peer), h->clock_ms() + (std::uint64_t{1} << 40) + 1);
         },
         &Stats::replays_dropped},
        {"stale stamp", [&](CoreHarness& h) { return stream_packet(h, state_msg(peer), 60'000); },
         &Stats::replays_dropped},
        {"unknown key",
         [&](CoreHarness& h) {
             // A second codec whose only key differs from the harness's, so the frame is well
             // formed and freshly stamped but cannot be decrypted.
             CoreConfig c = lan(false);
             std::vector<proto::Key> keys;
             keys.push_back(filled_key(0x33));
             c.security = std::move(keys);
             const proto::Codec other = peer_codec(c);
             const proto::Message m = state_msg(peer);
             Bytes out;
             // Seals the one message as a stream packet with a nonce stamped at the core's current
             // clock, so only the key is wrong.
             EXPECT_TRUE(other.seal(proto::PacketKind::Stream, std::span(&m, 1), peer_nonce(h->clock_ms()), out).ok());
             return out;
         },
         &Stats::decrypt_failures},
        {"datagram packet on a stream",
         [&](CoreHarness& h) { return datagram_stamped(h, state_msg(peer), h->clock_ms()); }, &Stats::decode_errors},
        {"replayed nonce",
         [&](CoreHarness& h) {
             // The same packet is first served on inbound stream 1, using up its nonce, then
             // returned to be replayed on the join's stream.
             Bytes p = stream_packet(h, ping_local(1));
             answer(h, inbound(1), p);
             h.drain_effects();
             return p;
         },
         &Stats::replays_dropped},
        {"no acting message", [&](CoreHarness& h) { return stream_packet(h, proto::Message{proto::Ack{0}}); }, nullptr},
        {"ping on an outbound stream", [&](CoreHarness& h) { return stream_packet(h, ping_local(1)); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreConfig config = lan(true);
        // One try per seed, so a single failed answer fails the whole join.
        config.join_retries = 1;
        CoreHarness h(std::move(config), local_identity(), secs(100));
        // Sets the 70,000 ms cutoff the stale-stamp case relies on.
        h.deliver(addr(9), proto::Message{proto::Ack{12345}});
        const StreamId id = start_join(h);
        // Built after the join has started and before the stats snapshot, so the replayed-nonce
        // case's first use is not part of the measured change.
        const Bytes frame = c.frame(h);
        // Clears outputs from building the frame so only the join's reply is seen below.
        h.drain_outputs();
        const Stats before = h->stats();

        answer(h, id, frame);

        // A null counter means only the push-pull failure is checked.
        if (c.counter) {
            EXPECT_EQ(h->stats().*c.counter, before.*c.counter + 1);
        }
        EXPECT_EQ(h->stats().push_pull_failures, before.push_pull_failures + 1);
        // No case counts as a successful push-pull.
        EXPECT_EQ(h->stats().push_pulls, 0u);
        const auto effects = h.drain_effects();
        EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{id});
        // An outbound request sends nothing more after its opening state.
        EXPECT_TRUE(effects_of<effect::SendOnStream>(effects).empty());
        // With one try per seed, the join has failed.
        const auto r = replies(h.drain_outputs());
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, ReplyResult::Refused);
        EXPECT_EQ(r[0].value, static_cast<std::uint64_t>(RefusalDetail::JoinFailed));
        // The seed named in the bad answer was never merged.
        EXPECT_EQ(member(h.core(), "seed"), nullptr);
    }
}

// ---- Outbound answers ----------------------------------------------------------

TEST(OutboundStreamTest, JoinAnswerIsMergedCountedAndSettlesTheAttempt) {
    CoreHarness h(true);
    const StreamId id = start_join(h);
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5)),
                                                    entry(MemberState::Alive, "other", addr(6))};
    // One answer naming the seed and one more member.
    answer(h, id, stream_packet(h, state_msg(peer)));

    EXPECT_EQ(h->stats().push_pulls, 1u);
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    EXPECT_TRUE(h->joined());
    // Both entries merged, raising two MemberJoined outputs.
    EXPECT_EQ(h->table().size(), 2u);
    const auto outputs = h.drain_outputs();
    EXPECT_EQ(outputs_of<output::MemberJoined>(outputs).size(), 2u);
    const auto r = replies(outputs);
    ASSERT_EQ(r.size(), 1u);
    // The reply is for command sequence 0, the join issued by start_join, with result Joined.
    EXPECT_EQ(r[0].seq, 0u);
    EXPECT_EQ(r[0].result, ReplyResult::Joined);
    EXPECT_EQ(r[0].value, 1u);
    const auto effects = h.drain_effects();
    // Settling the request closes its stream without sending anything more on it.
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{id});
    EXPECT_TRUE(effects_of<effect::SendOnStream>(effects).empty());

    // A second frame on the settled stream, and one on an id never opened,
    // are ignored.
    answer(h, id, stream_packet(h, state_msg(peer)));
    answer(h, 99, stream_packet(h, state_msg(peer)));
    EXPECT_TRUE(h.drain_effects().empty());
    EXPECT_EQ(h->stats().push_pulls, 1u);
    // Neither ignored frame is even counted as a received packet.
    EXPECT_EQ(h->stats().packets_received, 1u);
}

TEST(OutboundStreamTest, FailedStreamCountsByKindAndQueuesNoClose) {
    CoreHarness h(true);
    const StreamId id = start_join(h);
    // A stream failure reported from outside the core, not a bad frame.
    fail_stream(h, id);
    EXPECT_EQ(h->stats().push_pull_failures, 1u);
    // No close is queued for a stream that already failed, and no new request is opened at this
    // point either.
    EXPECT_TRUE(h.drain_effects().empty());
    // The lan preset retries a seed: nothing is answered yet.
    EXPECT_TRUE(h.drain_outputs().empty());

    // Failures of inbound streams, or of requests that are gone, count nothing.
    fail_stream(h, id);
    fail_stream(h, inbound(4));
    fail_stream(h, 1234);
    // The second failure of the same id counts nothing, since the first already ended that
    // request.
    EXPECT_EQ(h->stats().push_pull_failures, 1u);
    EXPECT_TRUE(h.drain_effects().empty());
}

TEST(OutboundStreamTest, AnswerFromAClockFarAheadIsAskedAgainOnce) {
    CoreHarness h(true);
    // Taken before start_join, so the stamps below are measured from when the request opened.
    const std::uint64_t opened_at = h->clock_ms();
    const StreamId first = start_join(h);
    // The replay window converted from nanoseconds to whole milliseconds.
    const std::uint64_t window_ms = h->replay().window().as_nanos() / kNanosPerMilli;
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5))};

    // One millisecond beyond the window after opening: merged, but not treated as the request's
    // answer.
    answer(h, first, stream_packet(h, state_msg(peer), opened_at + window_ms + 1));

    // Merged, but neither counted nor settling the attempt.
    EXPECT_NE(member(h.core(), "seed"), nullptr);
    EXPECT_EQ(h->stats().push_pulls, 0u);
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    auto effects = h.drain_effects();
    const auto again = opened_ids(effects);
    ASSERT_EQ(again.size(), 1u);
    // The repeat takes the next outbound id, goes to the same seed and still carries the join
    // flag, while the first stream is closed.
    EXPECT_EQ(again[0], first + 1);
    EXPECT_EQ(effects_of<effect::OpenStream>(effects)[0].to, addr(5));
    const auto states = states_on(h, effects, again[0]);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].join);
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{first});

    // The answer to the second request counts, however far ahead it is.
    answer(h, again[0], stream_packet(h, state_msg(peer), h->clock_ms() + 3 * window_ms));
    EXPECT_EQ(h->stats().push_pulls, 1u);
    effects = h.drain_effects();
    // No third request: a request is asked again only once.
    EXPECT_TRUE(opened_ids(effects).empty());
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{again[0]});
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ReplyResult::Joined);
    // Same result and value as a join settled on its first answer.
    EXPECT_EQ(r[0].value, 1u);
}

TEST(OutboundStreamTest, PeriodicPushPullIsAskedAgainWithoutTheJoinFlag) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    // Jumps to the push-pull deadline; effects up to here are discarded so only the tick's
    // periodic request to "a" is seen.
    set_time(h, *h->push_pull_deadline());
    h.drain_effects();
    h.tick();
    // Read after the tick: the time at which the request opened.
    const std::uint64_t opened_at = h->clock_ms();
    const auto opens = effects_of<effect::OpenStream>(h.drain_effects());
    ASSERT_EQ(opens.size(), 1u);
    const std::uint64_t window_ms = h->replay().window().as_nanos() / kNanosPerMilli;
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "a", addr(2))};

    // A stamp window + 1 ms after opening leads to asking again here too.
    answer(h, opens[0].id, stream_packet(h, state_msg(peer), opened_at + window_ms + 1));
    const auto effects = h.drain_effects();
    const auto again = effects_of<effect::OpenStream>(effects);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].to, addr(2));
    const auto states = states_on(h, effects, again[0].id);
    ASSERT_EQ(states.size(), 1u);
    // The repeat keeps the periodic request's form, without the join flag.
    EXPECT_FALSE(states[0].join);
    EXPECT_EQ(h->stats().push_pulls, 0u);
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
}

TEST(OutboundStreamTest, AnswerAfterTheRequestTimedOutIsIgnored) {
    CoreHarness h(true);
    const StreamId id = start_join(h);
    // Ten seconds later the tick times the request out, counted as one push-pull failure.
    set_time(h, h.now() + secs(10));
    h.tick();
    ASSERT_EQ(h->stats().push_pull_failures, 1u);
    h.drain_effects();
    h.drain_outputs();
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5))};
    answer(h, id, stream_packet(h, state_msg(peer)));
    // The late answer is ignored entirely: no effect, no output, nothing merged.
    EXPECT_TRUE(h.drain_effects().empty());
    EXPECT_TRUE(h.drain_outputs().empty());
    EXPECT_EQ(member(h.core(), "seed"), nullptr);
    EXPECT_EQ(h->stats().push_pulls, 0u);
}

TEST(OutboundStreamTest, AnswerExactlyOneWindowAheadIsAnOrdinaryAnswer) {
    CoreHarness h(true);
    const std::uint64_t opened_at = h->clock_ms();
    const StreamId id = start_join(h);
    const std::uint64_t window_ms = h->replay().window().as_nanos() / kNanosPerMilli;
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5))};
    // Exactly one window ahead is accepted; only a stamp beyond it leads to asking again.
    answer(h, id, stream_packet(h, state_msg(peer), opened_at + window_ms));
    EXPECT_EQ(h->stats().push_pulls, 1u);
    EXPECT_TRUE(opened_ids(h.drain_effects()).empty());
}

TEST(OutboundStreamTest, PlaintextAnswerIsNeverAskedAgain) {
    // Built without the true argument the other tests pass; its answer counts at once and opens no
    // repeat request.
    CoreHarness h;
    const StreamId id = start_join(h);
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "seed", addr(5))};
    answer(h, id, stream_packet(h, state_msg(peer)));
    EXPECT_EQ(h->stats().push_pulls, 1u);
    EXPECT_TRUE(opened_ids(h.drain_effects()).empty());
}

TEST(OutboundStreamTest, StateThatDoesNotFitFailsTheJoinAtOnceAndLeavesInboundStreamsUnanswered) {
    CoreConfig config = lan();
    // A stream frame limit small enough that twelve long-named members cannot fit in one state.
    config.max_stream_frame = 300;
    // One try, so the too-large state fails the join straight away.
    config.join_retries = 1;
    CoreHarness h(std::move(config), local_identity());
    for (int i = 0; i < 12; ++i)
        h.add_member("member-with-a-long-name-" + std::to_string(i), addr(static_cast<std::uint8_t>(20 + i)));
    h.drain_effects();
    h.drain_outputs();

    // Keeps the command's sequence number to match the refusal reply against.
    const auto seq = h->on_command(h.now(), command::Join{{addr(5)}});
    EXPECT_EQ(h->stats().state_too_large, 1u);
    EXPECT_EQ(h->stats().push_pull_failures, 1u);
    auto effects = h.drain_effects();
    // The request's stream is opened and closed at once, with no state sent on it.
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(opened_ids(effects), std::vector<StreamId>{0});
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{0});
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].seq, seq);
    EXPECT_EQ(r[0].value, static_cast<std::uint64_t>(RefusalDetail::JoinFailed));

    const std::vector<proto::PushPullEntry> small = {entry(MemberState::Alive, "p", addr(2))};
    // A small inbound request still gets no answer, since the local state is too large to send; it
    // is counted as too large again and the stream is only closed.
    answer(h, inbound(1), stream_packet(h, state_msg(small)));
    EXPECT_EQ(h->stats().state_too_large, 2u);
    EXPECT_EQ(h->stats().push_pulls_served, 0u);
    effects = h.drain_effects();
    EXPECT_TRUE(effects_of<effect::SendOnStream>(effects).empty());
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{inbound(1)});
}

// ---- Merging a received state --------------------------------------------------

struct MergeCase {
    const char* what;
    MemberState before;  // of member "a", incarnation 1, generation 2000
    // The single entry the received state carries about "a".
    proto::PushPullEntry got;
    MemberState want_state;
    // Incarnation "a" must have after the merge.
    std::uint32_t want_inc;
    bool want_event;     // MemberSuspect
    bool want_datagram;  // a Suspect sent straight to "a"
};

TEST(MergeTest, SuspectAndDeadEntriesOnlyEverMakeAMemberSuspect) {
    // A Dead entry at or above an Alive member's incarnation makes it Suspect, never Dead; an
    // older one is ignored; a Suspect member is unchanged at the same incarnation, while a newer
    // one takes it and is sent a Suspect again without a new event; Dead and Left members ignore
    // Suspect entries; another generation is ignored, but generation 0 matches.
    const MergeCase cases[] = {
        {"dead entry, alive member", MemberState::Alive, entry(MemberState::Dead, "a", addr(2), 1),
         MemberState::Suspect, 1, true, true},
        {"suspect entry, alive member, newer", MemberState::Alive, entry(MemberState::Suspect, "a", addr(2), 3),
         MemberState::Suspect, 3, true, true},
        {"dead entry, alive member, older", MemberState::Alive, entry(MemberState::Dead, "a", addr(2), 0),
         MemberState::Alive, 1, false, false},
        {"dead entry, suspect member, same incarnation", MemberState::Suspect,
         entry(MemberState::Dead, "a", addr(2), 1), MemberState::Suspect, 1, false, false},
        {"dead entry, suspect member, newer", MemberState::Suspect, entry(MemberState::Dead, "a", addr(2), 2),
         MemberState::Suspect, 2, false, true},
        {"suspect entry, dead member", MemberState::Dead, entry(MemberState::Suspect, "a", addr(2), 5),
         MemberState::Dead, 1, false, false},
        {"suspect entry, left member", MemberState::Left, entry(MemberState::Suspect, "a", addr(2), 5),
         MemberState::Left, 1, false, false},
        {"conflicting generation", MemberState::Alive, entry(MemberState::Dead, "a", addr(2), 1, kPeerGeneration + 1),
         MemberState::Alive, 1, false, false},
        {"unknown generation never conflicts", MemberState::Alive, entry(MemberState::Dead, "a", addr(2), 1, 0),
         MemberState::Suspect, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h(true);
        h.add_member("a", addr(2), 1, kPeerGeneration);
        // Brings "a" into the case's starting state by delivering gossip from another node, "b",
        // at incarnation 1.
        if (c.before == MemberState::Suspect)
            h.deliver(addr(3), proto::Suspect{1, proto::as_bytes("a"), proto::as_bytes("b"), kPeerGeneration});
        if (c.before == MemberState::Dead)
            h.deliver(addr(3), proto::Dead{1, proto::as_bytes("a"), proto::as_bytes("b"), kPeerGeneration});
        // A Dead message whose sender is "a" itself is what leaves "a" as Left.
        if (c.before == MemberState::Left)
            h.deliver(addr(3), proto::Dead{1, proto::as_bytes("a"), proto::as_bytes("a"), kPeerGeneration});
        ASSERT_EQ(member(h.core(), "a")->state, c.before);
        h.drain_effects();
        h.drain_outputs();
        const Stats before = h->stats();
        // Position of the gossip queued about "a" before the merge, compared after it.
        const auto queued = queued_id(h.core(), "a");
        // Moves the clock so a suspicion started by the merge has a start time distinct from any
        // started above.
        h.advance(ms(10));

        const std::vector<proto::PushPullEntry> entries = {c.got};
        answer(h, inbound(1), stream_packet(h, state_msg(entries)));

        const Member* m = member(h.core(), "a");
        EXPECT_EQ(m->state, c.want_state);
        EXPECT_EQ(m->incarnation, c.want_inc);
        EXPECT_EQ(m->generation, kPeerGeneration);
        EXPECT_EQ(h->stats().suspicions - before.suspicions, c.want_event ? 1u : 0u);
        const auto suspects = outputs_of<output::MemberSuspect>(h.drain_outputs());
        EXPECT_EQ(suspects.size(), c.want_event ? 1u : 0u);
        if (c.want_datagram) {
            // A fresh suspicion without confirmers, started now.
            const Suspicion& s = h->suspicions().at(bytes_of("a"));
            EXPECT_TRUE(s.confirmers().empty());
            EXPECT_EQ(s.start(), h.now());
        }
        // Nothing about "a" is queued for gossip.
        EXPECT_EQ(queued_id(h.core(), "a"), queued);

        // Datagrams sent straight to the address of "a".
        auto sent = datagrams_to(h.sent_datagrams(), addr(2));
        ASSERT_EQ(sent.size(), c.want_datagram ? 1u : 0u);
        if (c.want_datagram) {
            ASSERT_TRUE(std::holds_alternative<proto::Suspect>(sent[0].messages[0]));
            const auto s = std::get<proto::Suspect>(sent[0].messages[0]);
            EXPECT_EQ(text(s.member), "a");
            EXPECT_EQ(text(s.from), "local");
            EXPECT_EQ(s.incarnation, c.want_inc);
            // The Suspect carries the entry's generation, which is 0 in the unknown-generation
            // case even though the member keeps kPeerGeneration.
            EXPECT_EQ(s.generation, c.got.record.generation);
        }
    }
}

TEST(MergeTest, LeftEntryMakesALiveMemberLeft) {
    CoreHarness h(true);
    h.add_member("a", addr(2), 1, kPeerGeneration);
    h.drain_outputs();
    // A Left entry at the member's own incarnation.
    const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Left, "a", addr(2), 1)};
    answer(h, inbound(1), stream_packet(h, state_msg(entries)));
    EXPECT_EQ(member(h.core(), "a")->state, MemberState::Left);
    EXPECT_EQ(outputs_of<output::MemberLeft>(h.drain_outputs()).size(), 1u);
    // The Left is gossiped on as a Dead update whose sender is "a" itself, the same form that made
    // "a" Left in the merge cases.
    const auto q = queued_about(h.core(), "a");
    ASSERT_TRUE(q);
    const auto* d = std::get_if<update::Dead>(&q->second.update);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d->from), "a");
}

TEST(MergeTest, EntriesAboutTheLocalNodeAreRefuted) {
    for (const MemberState state : {MemberState::Suspect, MemberState::Dead, MemberState::Left}) {
        SCOPED_TRACE(static_cast<int>(state));
        CoreHarness h(true);
        // Each entry claims the local node, at incarnation 0 and its own generation, is not Alive.
        const std::vector<proto::PushPullEntry> entries = {entry(state, "local", addr(1), 0, kLocalGeneration)};
        answer(h, inbound(1), stream_packet(h, state_msg(entries)));
        // Refuted by raising the incarnation to 1 and staying Alive.
        EXPECT_EQ(h->local().incarnation, 1u);
        EXPECT_EQ(h->local().state, MemberState::Alive);
        EXPECT_EQ(h->stats().refutations, 1u);
        // The answer already carries the refuted incarnation.
        const auto states = states_on(h, h.drain_effects(), inbound(1));
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].entries[0].incarnation, 1u);
    }
}

TEST(MergeTest, AllAliveEntriesOfOneStateShareOneAdmissionBudget) {
    CoreConfig config = lan(true);
    // At most two new members admitted per packet.
    config.max_new_members_per_packet = 2;
    CoreHarness h(std::move(config), local_identity());
    const std::vector<proto::PushPullEntry> entries = {entry(MemberState::Alive, "x", addr(2)),
                                                       entry(MemberState::Alive, "y", addr(3)),
                                                       entry(MemberState::Alive, "z", addr(4))};
    // All three entries come in one state and draw on one budget: "x" and "y", in order, use it up
    // and "z" is refused.
    answer(h, inbound(1), stream_packet(h, state_msg(entries)));
    EXPECT_NE(member(h.core(), "x"), nullptr);
    EXPECT_NE(member(h.core(), "y"), nullptr);
    EXPECT_EQ(member(h.core(), "z"), nullptr);
    EXPECT_EQ(h->stats().members_refused, 1u);
}

// ---- The TCP ping of a probe ---------------------------------------------------

// Runs a probe of member "a" into its indirect phase and returns the id of
// the TCP ping's stream.
StreamId tcp_ping_in_flight(CoreHarness& h) {
    h.add_member("a", addr(2));
    // The first tick starts probing "a".
    set_time(h, h->next_probe_tick());
    h.tick();
    // No Ack arrives by the ack deadline, so the next tick moves the probe on and opens a TCP ping
    // stream.
    set_time(h, h->probe().ack_deadline);
    h.tick();
    EXPECT_EQ(h->probe().status, ProbeState::Status::AwaitingTcpPing);
    h.drain_effects();
    // The probe's request id is the stream's id.
    return h->probe().request_id;
}

TEST(TcpPingTest, AckOnTheStreamAcknowledgesTheProbe) {
    CoreHarness h(true);
    const StreamId id = tcp_ping_in_flight(h);
    const std::uint32_t seq = h->probe().seq;
    // An Ack with the probe's own sequence number, sent on the TCP ping's stream.
    answer(h, id, stream_packet(h, proto::Message{proto::Ack{seq}}));
    EXPECT_TRUE(h->probe().acked);
    EXPECT_EQ(h->stats().tcp_ping_acks, 1u);
    EXPECT_EQ(closed_ids(h.drain_effects()), std::vector<StreamId>{id});
}

TEST(TcpPingTest, OtherAnswersCloseTheStreamWithoutEffect) {
    struct Case {
        const char* what;
        std::function<proto::Message(std::uint32_t)> message;
    };
    const std::vector<proto::PushPullEntry> peer = {entry(MemberState::Alive, "p", addr(7))};
    // Neither an Ack for another sequence number nor a push-pull state settles the probe; the
    // state is neither merged nor counted as a push-pull.
    const Case cases[] = {
        {"ack for another sequence number", [](std::uint32_t seq) { return proto::Message{proto::Ack{seq + 1}}; }},
        {"push-pull state", [&](std::uint32_t) { return state_msg(peer); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h(true);
        const StreamId id = tcp_ping_in_flight(h);
        answer(h, id, stream_packet(h, c.message(h->probe().seq)));
        EXPECT_FALSE(h->probe().acked);
        EXPECT_EQ(h->stats().tcp_ping_acks, 0u);
        EXPECT_EQ(h->stats().push_pull_failures, 0u);
        EXPECT_EQ(h->stats().push_pulls, 0u);
        EXPECT_EQ(member(h.core(), "p"), nullptr);
        EXPECT_EQ(closed_ids(h.drain_effects()), std::vector<StreamId>{id});
    }
}

TEST(TcpPingTest, FailedTcpPingCountsNothing) {
    CoreHarness h(true);
    const StreamId id = tcp_ping_in_flight(h);
    // A failed TCP ping stream is not a push-pull failure and queues no close.
    fail_stream(h, id);
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    EXPECT_TRUE(h.drain_effects().empty());
    EXPECT_FALSE(h->probe().acked);
}

TEST(TcpPingTest, AckAfterTheProbeWasAcknowledgedSettlesWithoutCounting) {
    CoreHarness h(true);
    const StreamId id = tcp_ping_in_flight(h);
    const std::uint32_t seq = h->probe().seq;
    // The probe is acked first by a datagram.
    h.deliver(addr(2), proto::Message{proto::Ack{seq}});
    ASSERT_TRUE(h->probe().acked);
    answer(h, id, stream_packet(h, proto::Message{proto::Ack{seq}}));
    // The stream's Ack comes too late to count but still closes the stream.
    EXPECT_EQ(h->stats().tcp_ping_acks, 0u);
    EXPECT_EQ(closed_ids(h.drain_effects()), std::vector<StreamId>{id});
}

}  // namespace
}  // namespace corvane::core::testing
