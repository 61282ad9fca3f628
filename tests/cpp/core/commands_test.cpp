// Commands: their numbers and replies, joins with their retries, the leave
// and when it is answered, metadata changes and the keyring.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "core_fixture_more.hpp"

namespace corvane::core::testing {
namespace {

// Refusal replies carry a RefusalDetail. This turns one into the plain number their value is
// compared with.
std::uint64_t detail(RefusalDetail d) { return static_cast<std::uint64_t>(d); }

// The seed's answer to a join request: the seed lists itself.
Bytes seed_answer(CoreHarness& h, std::string_view name, const SocketAddress& address) {
    // The seed answers with a single Alive entry about itself.
    const std::vector<proto::PushPullEntry> entries = {
        {MemberState::Alive, record(proto::as_bytes(name), address, 1, 2000)}};
    // Framed the way the stream would carry it, ready to hand to answer().
    return stream_packet(h, proto::Message{proto::PushPullState{false, proto::PushPullEntries(entries)}});
}

// Expects exactly one reply among the drained outputs. With none, it returns a reply numbered ~0,
// so the caller's checks fail instead of reading an empty vector.
output::Reply only_reply(CoreHarness& h) {
    const auto r = replies(h.drain_outputs());
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? output::Reply{~0ULL, ReplyResult::Done, 0} : r.front();
}

// ---- Numbers and replies -------------------------------------------------------

TEST(CommandTest, EveryCommandTakesTheNextNumberRefusedOnesIncluded) {
    // Default harness: no keys and no members.
    CoreHarness h;
    // Refused because the node is not encrypted, yet it still takes number 0.
    EXPECT_EQ(h->on_command(h.now(), command::InstallKey{filled_key(kKeyFill)}), 0u);
    // 600 bytes of metadata exceed the limit, so this is refused, with number 1.
    EXPECT_EQ(h->on_command(h.now(), command::SetMeta{Bytes(600, 0)}), 1u);
    // With no live members, the leave finishes at once.
    EXPECT_EQ(h->on_command(h.now(), command::Leave{}), 2u);
    // After the leave, a join is refused.
    EXPECT_EQ(h->on_command(h.now(), command::Join{{addr(5)}}), 3u);
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 4u);
    // One reply per command, in command order, numbered 0 to 3.
    for (std::uint64_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].seq, i);
    EXPECT_EQ(r[0].value, detail(RefusalDetail::NotEncrypted));
    EXPECT_EQ(r[1].value, detail(RefusalDetail::MetaTooLarge));
    EXPECT_EQ(r[2].result, ReplyResult::Done);
    EXPECT_EQ(r[3].value, detail(RefusalDetail::Left));
}

// ---- Join ------------------------------------------------------------------------

TEST(JoinTest, SeedsAreDeduplicatedInOrderWithoutTheLocalAddress) {
    CoreHarness h(true);
    // addr(5) appears twice, and addr(1) is the node's own address. Both the duplicate and the own
    // address are dropped, leaving addr(5), then addr(6).
    const auto seq = h->on_command(h.now(), command::Join{{addr(5), addr(6), addr(5), addr(1)}});
    const auto effects = h.drain_effects();
    const auto opens = effects_of<effect::OpenStream>(effects);
    // One stream per remaining seed, numbered from 0 in seed order.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].to, addr(5));
    EXPECT_EQ(opens[0].id, 0u);
    EXPECT_EQ(opens[1].to, addr(6));
    EXPECT_EQ(opens[1].id, 1u);
    for (const StreamId id : {StreamId{0}, StreamId{1}}) {
        // Each stream carries exactly one push-pull state, marked as a join.
        const auto states = states_on(h, effects, id);
        ASSERT_EQ(states.size(), 1u);
        EXPECT_TRUE(states[0].join);
    }
    // No reply is given until the attempts settle.
    EXPECT_TRUE(h.drain_outputs().empty());

    // Each answer settles its own attempt: the second seed first, then the
    // first; only then is the join answered.
    answer(h, 1, seed_answer(h, "s6", addr(6)));
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    answer(h, 0, seed_answer(h, "s5", addr(5)));
    const auto r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Joined);
    // The value counts the seeds that answered, here 2.
    EXPECT_EQ(r.value, 2u);
}

TEST(JoinTest, NothingToAskIsAnsweredAtOnceWithNoSeedsJoined) {
    // An empty list, the own address only, and the own address twice. Once the own address is
    // dropped, nothing remains to ask.
    const std::vector<std::vector<SocketAddress>> lists = {{}, {addr(1)}, {addr(1), addr(1)}};
    for (const auto& seeds : lists) {
        SCOPED_TRACE(seeds.size());
        CoreHarness h(true);
        const auto seq = h->on_command(h.now(), command::Join{seeds});
        const auto r = only_reply(h);
        EXPECT_EQ(r.seq, seq);
        EXPECT_EQ(r.result, ReplyResult::Joined);
        // Value 0, since no seed answered.
        EXPECT_EQ(r.value, 0u);
        EXPECT_TRUE(h.drain_effects().empty());
        // A Joined reply with nothing asked does not make the node joined.
        EXPECT_FALSE(h->joined());
    }
}

// The scope id of a configured IPv6 address does not make another node of
// the node itself.
TEST(JoinTest, OwnIPv6AddressIsSkippedWhateverItsScopeId) {
    LocalIdentity id = local_identity();
    // The node's own address, with scope id 3 and flow info 9.
    id.address = addr6(1, /*scope_id=*/3, /*flow_info=*/9);
    CoreHarness h(lan(true), std::move(id));
    // The first two seeds differ from the own address only in scope id and flow info, so both are
    // skipped. addr6(2, 3) is another host and is asked.
    h->on_command(h.now(), command::Join{{addr6(1), addr6(1, 3, 9), addr6(2, 3)}});
    const auto opens = effects_of<effect::OpenStream>(h.drain_effects());
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].to, addr6(2, 3));
}

TEST(JoinTest, WithOneTryASeedWhoseStreamFailsIsGivenUpAtOnce) {
    CoreConfig config = lan(true);
    // One try per seed, so a failed stream is not retried.
    config.join_retries = 1;
    {
        SCOPED_TRACE("lone seed");
        // The config is cloned, so each block gets its own copy.
        CoreHarness h(config.clone(), local_identity());
        const auto seq = h->on_command(h.now(), command::Join{{addr(5)}});
        h.drain_effects();
        // The only attempt failed, so the join is refused at once and counted as a push-pull
        // failure.
        fail_stream(h, 0);
        const auto r = only_reply(h);
        EXPECT_EQ(r.seq, seq);
        EXPECT_EQ(r.result, ReplyResult::Refused);
        EXPECT_EQ(r.value, detail(RefusalDetail::JoinFailed));
        EXPECT_EQ(h->stats().push_pull_failures, 1u);
        EXPECT_FALSE(h->joined());
    }
    {
        SCOPED_TRACE("one of two seeds fails");
        CoreHarness h(config.clone(), local_identity());
        const auto seq = h->on_command(h.now(), command::Join{{addr(5), addr(6)}});
        h.drain_effects();
        // With one seed failed, the join stays open while the other seed is still being asked.
        fail_stream(h, 0);
        EXPECT_TRUE(replies(h.drain_outputs()).empty());
        answer(h, 1, seed_answer(h, "s6", addr(6)));
        const auto r = only_reply(h);
        EXPECT_EQ(r.seq, seq);
        EXPECT_EQ(r.result, ReplyResult::Joined);
        // The value counts only the seed that answered.
        EXPECT_EQ(r.value, 1u);
        EXPECT_TRUE(h->joined());
    }
}

TEST(JoinTest, FailedSeedIsRetriedAfterDoublingWaitsThenGivenUp) {
    CoreHarness h(true);  // three tries, probe interval 1 s
    const Nanos start = h.now();
    const auto seq = h->on_command(h.now(), command::Join{{addr(5)}});
    std::vector<Nanos> tries;
    std::vector<output::Reply> answers;
    // Fails every stream opened to addr(5) right away, records when each opened, and collects any
    // replies.
    const auto fail_opened = [&] {
        for (const auto& o : effects_of<effect::OpenStream>(h.drain_effects())) {
            if (o.to != addr(5)) continue;
            tries.push_back(h.now() - start);
            fail_stream(h, o.id);
        }
        for (const auto& r : replies(h.drain_outputs())) answers.push_back(r);
    };
    fail_opened();
    // Jumps from deadline to deadline up to 20 s, with 1000 iterations as a bound.
    for (int i = 0; i < 1000 && h->next_deadline() <= start + secs(20); ++i) {
        set_time(h, h->next_deadline());
        h.tick();
        fail_opened();
    }
    // Tries come at 0, 1 s and 3 s. The waits double from one probe interval, 1 s then 2 s, and
    // there is no fourth try.
    EXPECT_EQ(tries, (std::vector<Nanos>{0, secs(1), secs(3)}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].seq, seq);
    EXPECT_EQ(answers[0].result, ReplyResult::Refused);
    EXPECT_EQ(answers[0].value, detail(RefusalDetail::JoinFailed));
    // Each of the three tries counts a push-pull failure, and the join is refused only once.
    EXPECT_EQ(h->stats().push_pull_failures, 3u);
}

TEST(JoinTest, SuccessWhileAnotherSeedWaitsFinishesTheJoinAndDropsTheRetry) {
    CoreHarness h(true);
    const Nanos start = h.now();
    const auto seq = h->on_command(h.now(), command::Join{{addr(5), addr(6)}});
    h.drain_effects();
    // addr(6) fails, and a retry is scheduled for it.
    fail_stream(h, 1);
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    // addr(5) answers, ending the join with one success even though the retry is still pending.
    answer(h, 0, seed_answer(h, "s5", addr(5)));
    const auto r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Joined);
    EXPECT_EQ(r.value, 1u);

    // Runs past every retry time. No stream to addr(6) opens again, and no second reply comes.
    run_until(h, start + secs(20));
    for (const auto& o : effects_of<effect::OpenStream>(h.drain_effects())) EXPECT_NE(o.to, addr(6));
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
}

TEST(JoinTest, JoinWithASuccessRetriesNothingWhileItWaitsForItsLastAttempt) {
    CoreHarness h(true);
    const Nanos start = h.now();
    const auto seq = h->on_command(h.now(), command::Join{{addr(5), addr(6), addr(7)}});
    h.drain_effects();
    // Stream 1 (addr(6)) fails and stream 0 answers, while stream 2 (addr(7)) is still open.
    fail_stream(h, 1);
    answer(h, 0, seed_answer(h, "s5", addr(5)));
    // The third seed is still asked; the join waits for it, but the failed
    // second seed is not tried again meanwhile.
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    // Runs up to one nanosecond before the third stream times out.
    run_until(h, start + secs(10) - 1);
    for (const auto& o : effects_of<effect::OpenStream>(h.drain_effects())) EXPECT_NE(o.to, addr(6));
    EXPECT_TRUE(replies(h.drain_outputs()).empty());

    // The third request times out; now the join is over.
    run_until(h, start + secs(10));
    // The timed-out attempt ends the join, reporting the one success.
    const auto r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Joined);
    EXPECT_EQ(r.value, 1u);
    // Neither the failed seed nor the timed-out one is tried again afterwards.
    run_until(h, start + secs(30));
    for (const auto& o : effects_of<effect::OpenStream>(h.drain_effects())) {
        EXPECT_NE(o.to, addr(6));
        EXPECT_NE(o.to, addr(7));
    }
}

TEST(JoinTest, TimedOutRequestCountsAsAFailedTry) {
    CoreHarness h(true);
    const Nanos start = h.now();
    h->on_command(h.now(), command::Join{{addr(5)}});
    h.drain_effects();
    // The request times out after tcp_timeout (10 s), and the retry follows
    // one probe interval later.
    run_until(h, start + secs(10) - 1);
    // No failure is counted until the full timeout has passed.
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    set_time(h, start + secs(10));
    h.tick();
    // At exactly 10 s, the request counts as failed.
    EXPECT_EQ(h->stats().push_pull_failures, 1u);
    auto effects = h.drain_effects();
    // The timed-out stream is closed.
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{0});
    // One probe interval later, at 11 s, a new stream opens to the same seed.
    run_until(h, start + secs(11));
    const auto opens = effects_of<effect::OpenStream>(h.drain_effects());
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].to, addr(5));
}

TEST(JoinTest, PendingJoinsAreAnsweredEachWithItsOwnNumber) {
    CoreHarness h(true);
    // Two joins, each with its own seed.
    const auto first = h->on_command(h.now(), command::Join{{addr(5)}});
    const auto second = h->on_command(h.now(), command::Join{{addr(6)}});
    h.drain_effects();
    // The second join's seed answers first, so its reply comes first, carrying its own number.
    answer(h, 1, seed_answer(h, "s6", addr(6)));
    EXPECT_EQ(only_reply(h).seq, second);
    answer(h, 0, seed_answer(h, "s5", addr(5)));
    EXPECT_EQ(only_reply(h).seq, first);
}

// ---- Leave -------------------------------------------------------------------------

TEST(LeaveTest, WithoutLiveMembersTheLeaveIsAnsweredInTheSameCall) {
    CoreHarness h(true);
    // With no live members, the state turns Left and the reply comes within the same call.
    const auto seq = h->on_command(h.now(), command::Leave{});
    EXPECT_EQ(h->local().state, MemberState::Left);
    const auto r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Done);
    // The notice keeps the node's numbers and counts only towards live members.
    const auto q = queued_about(h.core(), "local");
    ASSERT_TRUE(q);
    const auto* d = std::get_if<update::Dead>(&q->second.update);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d->from), "local");
    // The notice keeps incarnation 0 rather than raising it.
    EXPECT_EQ(d->incarnation, 0u);
    EXPECT_EQ(d->generation, kLocalGeneration);
    EXPECT_TRUE(q->second.only_live);
}

TEST(LeaveTest, LeaveIsAnsweredOnceItsNoticeWasSpreadAndASecondLeaveAtOnce) {
    CoreHarness h(true);
    // One live member, so the leave waits for its notice to spread.
    h.add_member("a", addr(2));
    h.drain_effects();
    const Nanos start = h.now();
    const auto seq = h->on_command(h.now(), command::Leave{});
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    // The notice goes out at once with a gossip round.
    auto sent = datagrams_to(h.sent_datagrams(), addr(2));
    ASSERT_EQ(sent.size(), 1u);
    const auto notices = messages_of<proto::Dead>(sent[0]);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(text(notices[0].member), "local");
    EXPECT_EQ(text(notices[0].from), "local");

    // A second leave, sent while the first is waiting, is answered at once.
    const auto again = h->on_command(h.now(), command::Leave{});
    auto r = only_reply(h);
    EXPECT_EQ(r.seq, again);
    EXPECT_EQ(r.result, ReplyResult::Done);

    // Three more transmissions reach the limit of four; the leave is then
    // answered by the tick that retired the notice.
    for (int i = 0; i < 100 && queued_about(h.core(), "local").has_value(); ++i) {
        EXPECT_TRUE(replies(h.drain_outputs()).empty());
        // Advances to each deadline in turn. The bound of 100 keeps the loop finite if the notice
        // never retires.
        set_time(h, h->next_deadline());
        h.tick();
    }
    EXPECT_FALSE(queued_about(h.core(), "local"));
    // The notice retires within 5 s of the leave.
    EXPECT_LT(h.now(), start + secs(5));
    r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Done);
}

TEST(LeaveTest, LeaveIsAnsweredWhenTheLastLiveMemberGoes) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    const auto seq = h->on_command(h.now(), command::Leave{});
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    // A Dead about a arrives, from a name b that is not in the table. With a gone, no live members
    // are left.
    h.deliver(addr(3), proto::Message{proto::Dead{1, proto::as_bytes("a"), proto::as_bytes("b"), 2000}});
    const auto outputs = h.drain_outputs();
    const auto r = replies(outputs);
    ASSERT_EQ(r.size(), 1u);
    // Only the leave is answered.
    EXPECT_EQ(r[0].seq, seq);
}

TEST(LeaveTest, StreamThatTakesTheLastLiveMemberCompletesTheLeave) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    const auto seq = h->on_command(h.now(), command::Leave{});
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
    // A push-pull state arriving on a stream marks a as Left, removing the last live member.
    const std::vector<proto::PushPullEntry> entries = {
        {MemberState::Left, record(proto::as_bytes("a"), addr(2), 1, 2000)}};
    answer(h, inbound(1),
           stream_packet(h, proto::Message{proto::PushPullState{false, proto::PushPullEntries(entries)}}));
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].seq, seq);
}

TEST(LeaveTest, PendingJoinsAreRefusedBeforeTheLeaveIsAnswered) {
    CoreHarness h(true);
    const auto join1 = h->on_command(h.now(), command::Join{{addr(5)}});
    const auto join2 = h->on_command(h.now(), command::Join{{addr(6)}});
    h.drain_effects();
    // The leave first refuses both pending joins with Left, in order, and then answers itself.
    const auto leave = h->on_command(h.now(), command::Leave{});
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].seq, join1);
    EXPECT_EQ(r[0].result, ReplyResult::Refused);
    EXPECT_EQ(r[0].value, detail(RefusalDetail::Left));
    EXPECT_EQ(r[1].seq, join2);
    EXPECT_EQ(r[1].value, detail(RefusalDetail::Left));
    EXPECT_EQ(r[2].seq, leave);
    EXPECT_EQ(r[2].result, ReplyResult::Done);

    // The join's open request settles later without answering anything.
    answer(h, 0, seed_answer(h, "s5", addr(5)));
    fail_stream(h, 1);
    // Neither settlement produces a reply, because both joins were already answered.
    EXPECT_TRUE(replies(h.drain_outputs()).empty());
}

TEST(LeaveTest, LeaveCancelsTheProbeAndClosesItsTcpPingWithoutAFailure) {
    CoreHarness h(true);
    h.add_member("a", addr(2));
    // The first probe tick probes a, the only member.
    set_time(h, h->next_probe_tick());
    h.tick();
    // Missing the ack deadline moves the probe to a TCP ping.
    set_time(h, h->probe().ack_deadline);
    h.tick();
    ASSERT_EQ(h->probe().status, ProbeState::Status::AwaitingTcpPing);
    // Keeps that ping's stream id to check that it gets closed.
    const StreamId id = h->probe().request_id;
    h.drain_effects();

    // The leave cancels the probe in flight.
    h->on_command(h.now(), command::Leave{});
    EXPECT_FALSE(h->probe().in_flight());
    const auto effects = h.drain_effects();
    // The ping's stream is closed without counting a push-pull failure.
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{id});
    EXPECT_EQ(h->stats().push_pull_failures, 0u);

    // A late Ack on that stream is ignored, and the next tick counts no
    // failed probe.
    answer(h, id, stream_packet(h, proto::Message{proto::Ack{1}}));
    EXPECT_TRUE(h.drain_effects().empty());
    EXPECT_EQ(h->stats().tcp_ping_acks, 0u);
    set_time(h, h->next_probe_tick());
    h.tick();
    // No probe failure is counted, and a stays Alive.
    EXPECT_EQ(h->stats().probes_failed, 0u);
    EXPECT_EQ(member(h.core(), "a")->state, MemberState::Alive);
}

// ---- Metadata ----------------------------------------------------------------------

TEST(SetMetaTest, MetadataUpToTheLimitIsTakenAndAnnounced) {
    CoreHarness h;
    // The configured maximum metadata size.
    const std::uint64_t limit = h->config().max_meta_bytes;
    const Bytes meta = meta_of_size(limit);
    // Metadata of exactly the limit is accepted.
    const auto seq = h->on_command(h.now(), command::SetMeta{meta});
    auto r = only_reply(h);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, ReplyResult::Done);
    EXPECT_EQ(h->local().meta, meta);
    // A metadata change raises the incarnation from 0 to 1.
    EXPECT_EQ(h->local().incarnation, 1u);
    // The first member info is the node's own.
    EXPECT_EQ(h->member_infos()[0].meta, meta);
    const auto q = queued_about(h.core(), "local");
    ASSERT_TRUE(q);
    const auto* own = std::get_if<update::Alive>(&q->second.update);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->meta, meta);
    EXPECT_EQ(own->incarnation, 1u);
    // The new own Alive counts towards any destination.
    EXPECT_FALSE(q->second.only_live);

    // Remembers the queued entry, to show that the refusal below leaves it alone.
    const auto id = queued_id(h.core(), "local");
    // One byte over the limit is refused. The incarnation, the metadata and the queued entry all
    // stay unchanged.
    h->on_command(h.now(), command::SetMeta{meta_of_size(limit + 1)});
    r = only_reply(h);
    EXPECT_EQ(r.result, ReplyResult::Refused);
    EXPECT_EQ(r.value, detail(RefusalDetail::MetaTooLarge));
    EXPECT_EQ(h->local().incarnation, 1u);
    EXPECT_EQ(h->local().meta, meta);
    EXPECT_EQ(queued_id(h.core(), "local"), id);
}

TEST(SetMetaTest, EmptyMetadataIsAChangeToo) {
    LocalIdentity id = local_identity();
    // The node starts with 5 bytes of metadata.
    id.meta = meta_of_size(5);
    CoreHarness h(lan(), std::move(id));
    // Clearing the metadata still counts as a change: it is accepted and the incarnation goes to
    // 1.
    h->on_command(h.now(), command::SetMeta{{}});
    EXPECT_EQ(only_reply(h).result, ReplyResult::Done);
    EXPECT_TRUE(h->local().meta.empty());
    EXPECT_EQ(h->local().incarnation, 1u);
}

// ---- Keys ----------------------------------------------------------------------------

TEST(KeyCommandTest, KeyringOutcomesBecomeReplies) {
    CoreHarness h(true);
    // The key the keyed harness starts with, as the first step's expected list shows.
    const proto::KeyId first = proto::key_id(filled_key(0x11));
    const proto::KeyId second = proto::key_id(filled_key(0x22));
    // One command, with its expected result, detail value and the key ids expected afterwards.
    struct Step {
        const char* what;
        CoreCommand command;
        ReplyResult want;
        std::uint64_t want_value;
        // Key ids in keyring order, where the key in use comes first.
        std::vector<proto::KeyId> want_ids;
    };
    std::vector<Step> steps;
    steps.push_back({"use a key not installed",
                     command::UseKey{filled_key(0x22)},
                     ReplyResult::Refused,
                     detail(RefusalDetail::KeyNotInstalled),
                     {first}});
    steps.push_back({"remove the only key",
                     command::RemoveKey{filled_key(0x11)},
                     ReplyResult::Refused,
                     detail(RefusalDetail::LastKey),
                     {first}});
    steps.push_back(
        {"install a second key", command::InstallKey{filled_key(0x22)}, ReplyResult::Done, 0, {first, second}});
    // Installing a key that is already present is accepted and adds no duplicate.
    steps.push_back({"install it again", command::InstallKey{filled_key(0x22)}, ReplyResult::Done, 0, {first, second}});
    steps.push_back({"remove the key in use",
                     command::RemoveKey{filled_key(0x11)},
                     ReplyResult::Refused,
                     detail(RefusalDetail::KeyInUse),
                     {first, second}});
    // Using the second key moves it to the front of the list.
    steps.push_back({"use the second key", command::UseKey{filled_key(0x22)}, ReplyResult::Done, 0, {second, first}});
    steps.push_back({"remove the first key", command::RemoveKey{filled_key(0x11)}, ReplyResult::Done, 0, {second}});
    // Removing a key that is not installed is accepted as done.
    steps.push_back(
        {"remove a key not installed", command::RemoveKey{filled_key(0x33)}, ReplyResult::Done, 0, {second}});
    // Snapshots taken to show that the steps change nothing but the keyring.
    const auto queued = queued_id(h.core(), "local");
    const Stats stats = h->stats();
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Each step's command is moved in and used only once.
        const auto seq = h->on_command(h.now(), std::move(s.command));
        const auto r = only_reply(h);
        EXPECT_EQ(r.seq, seq);
        EXPECT_EQ(r.result, s.want);
        EXPECT_EQ(r.value, s.want_value);
        EXPECT_EQ(h->key_ids(), s.want_ids);
    }
    // Nothing but the keyring changed.
    EXPECT_EQ(h->local().incarnation, 0u);
    EXPECT_EQ(queued_id(h.core(), "local"), queued);
    EXPECT_EQ(h->stats(), stats);
    // No effect is recorded, so key changes send nothing.
    EXPECT_TRUE(h.drain_effects().empty());
}

TEST(KeyCommandTest, PlaintextNodeRefusesEveryKeyringCommand) {
    // Default harness without keys.
    CoreHarness h;
    std::vector<CoreCommand> commands;
    commands.push_back(command::InstallKey{filled_key(kKeyFill)});
    commands.push_back(command::UseKey{filled_key(kKeyFill)});
    commands.push_back(command::RemoveKey{filled_key(kKeyFill)});
    for (auto& c : commands) {
        h->on_command(h.now(), std::move(c));
        const auto r = only_reply(h);
        EXPECT_EQ(r.result, ReplyResult::Refused);
        EXPECT_EQ(r.value, detail(RefusalDetail::NotEncrypted));
    }
    // The keyring stays empty.
    EXPECT_TRUE(h->key_ids().empty());
}

TEST(KeyCommandTest, AfterLeaveKeysStillChangeButJoinAndSetMetaAreRefused) {
    CoreHarness h(true);
    // With no live members, the leave finishes at once.
    h->on_command(h.now(), command::Leave{});
    h.drain_outputs();
    h->on_command(h.now(), command::InstallKey{filled_key(0x22)});
    EXPECT_EQ(only_reply(h).result, ReplyResult::Done);
    // The installed key is added next to the one already there.
    EXPECT_EQ(h->key_ids().size(), 2u);
    h->on_command(h.now(), command::UseKey{filled_key(0x22)});
    EXPECT_EQ(only_reply(h).result, ReplyResult::Done);

    h->on_command(h.now(), command::Join{{addr(5)}});
    auto r = only_reply(h);
    EXPECT_EQ(r.result, ReplyResult::Refused);
    EXPECT_EQ(r.value, detail(RefusalDetail::Left));
    // The refused join opens no stream.
    EXPECT_TRUE(h.drain_effects().empty());

    h->on_command(h.now(), command::SetMeta{meta_of_size(4)});
    r = only_reply(h);
    EXPECT_EQ(r.result, ReplyResult::Refused);
    EXPECT_EQ(r.value, detail(RefusalDetail::Left));
    // The refused metadata change leaves the incarnation at 0.
    EXPECT_EQ(h->local().incarnation, 0u);
}

}  // namespace
}  // namespace corvane::core::testing
