// The timer step: the probe cycle with its indirect phase and local health,
// reaping, suspicion expiry, request timeouts, periodic exchanges, and what
// still runs after a leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "core_fixture_more.hpp"

namespace corvane::core::testing {
namespace {

// Generation given to every member that add_members creates; probe state and Suspect messages are
// later checked against it.
constexpr std::uint64_t kPeerGeneration = 2000;

// Index i maps to addr(10 + i), so m0 is addr(10) and m4 is addr(14); the cast means the index
// must stay small enough to fit a byte.
SocketAddress member_addr(std::size_t i) { return addr(static_cast<std::uint8_t>(10 + i)); }

// Members m0, m1, ... at 10.0.0.10, .11, ...
void add_members(CoreHarness& h, std::size_t n) {
    // Every member starts at incarnation 1 with kPeerGeneration, which is why later checks expect
    // incarnation 1 on probes, suspicions and Dead updates.
    for (std::size_t i = 0; i < n; ++i) h.add_member("m" + std::to_string(i), member_addr(i), 1, kPeerGeneration);
    // Clearing the join effects and outputs here means each test's later drains and counts see
    // only what its own steps produced.
    h.drain_effects();
    h.drain_outputs();
}

// Runs the probe tick and returns the new target ("" when none).
std::string probe_tick(CoreHarness& h) {
    // Sets the clock exactly to the scheduled probe tick, so a probe that is still in flight is
    // settled at that tick and the next one starts.
    set_time(h, h->next_probe_tick());
    h.tick();
    // An empty string means the tick started no probe; tests use it to detect that nobody was left
    // to probe.
    return h->probe().in_flight() ? std::string(text(h->probe().target)) : std::string();
}

// Answers with the sequence number of the current probe, from the address that probe was sent to,
// so it settles the probe that is in flight.
void ack_probe(CoreHarness& h) { h.deliver(h->probe().address, proto::Message{proto::Ack{h->probe().seq}}); }

// The datagrams to `to` that carry a Ping; gossip rounds may go there too.
std::vector<Opened> pings_to(std::vector<Opened> sent, const SocketAddress& to) {
    std::vector<Opened> out;
    // Keeps only the datagrams that carry a Ping, because gossip may also send datagrams to the
    // same address.
    for (auto& o : datagrams_to(std::move(sent), to))
        if (!messages_of<proto::Ping>(o).empty()) out.push_back(std::move(o));
    return out;
}

void suspect_member(CoreHarness& h, std::string_view name) {
    // The named member must exist, since the pointer is used without a check.
    const Member* m = member(h.core(), name);
    // The Suspect uses the member's current incarnation and generation, so it applies, and it
    // comes from a third address with a made-up accuser.
    h.deliver(addr(3),
              proto::Message{proto::Suspect{m->incarnation, m->name, proto::as_bytes("accuser"), m->generation}});
}

// ---- Probing -------------------------------------------------------------------

TEST(ProbeTest, FirstProbePingsItsTargetWithSequenceNumberOne) {
    CoreHarness h(true);
    add_members(h, 1);
    // The first probe tick falls somewhere inside the first second after start, not exactly at it.
    const Nanos tick = h->next_probe_tick();
    EXPECT_GE(tick, kStart);
    EXPECT_LT(tick, kStart + secs(1));

    EXPECT_EQ(probe_tick(h), "m0");
    auto sent = pings_to(h.sent_datagrams(), member_addr(0));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<proto::Ping>(sent[0].messages[0]));
    const auto ping = std::get<proto::Ping>(sent[0].messages[0]);
    EXPECT_EQ(ping.seq, 1u);
    EXPECT_EQ(text(ping.target), "m0");
    EXPECT_EQ(text(ping.source), "local");
    EXPECT_EQ(ping.source_addr, addr(1));
    EXPECT_EQ(h->stats().probes_sent, 1u);

    const ProbeState& p = h->probe();
    EXPECT_EQ(p.status, ProbeState::Status::AwaitingAck);
    EXPECT_EQ(p.seq, 1u);
    EXPECT_EQ(p.address, member_addr(0));
    EXPECT_EQ(p.incarnation, 1u);
    EXPECT_EQ(p.generation, kPeerGeneration);
    // With the LAN setting the Ack deadline is 500 ms after the probe tick, half of the one-second
    // probe period checked on the next line.
    EXPECT_EQ(p.ack_deadline, tick + ms(500));
    EXPECT_EQ(h->next_probe_tick(), tick + secs(1));
    // The next deadline must not be later than the Ack deadline, or the driver could sleep past
    // the point where the indirect phase should start.
    EXPECT_LE(h->next_deadline(), p.ack_deadline);

    // The relay shares the counter.
    h.deliver(addr(8), proto::Message{proto::IndirectPing{9, proto::as_bytes("x"), addr(7), addr(8), false}});
    auto relay = datagrams_to(h.sent_datagrams(), addr(7));
    ASSERT_EQ(relay.size(), 1u);
    // The relayed Ping carries 2 and not the requester's 9: the relay draws from the local counter
    // that the probe already raised to 1.
    EXPECT_EQ(std::get<proto::Ping>(relay[0].messages[0]).seq, 2u);
}

TEST(ProbeTest, NobodyToProbeSendsNothingAndStaysIdle) {
    CoreHarness h(true);
    add_members(h, 2);
    // m0 is declared Dead by another node, while m1's Dead names m1 itself; either way, no member
    // is left to probe.
    h.deliver(addr(3), proto::Message{proto::Dead{1, proto::as_bytes("m0"), proto::as_bytes("x"), kPeerGeneration}});
    h.deliver(addr(3), proto::Message{proto::Dead{1, proto::as_bytes("m1"), proto::as_bytes("m1"), kPeerGeneration}});
    h.drain_effects();
    const Stats before = h->stats();
    const Nanos tick = h->next_probe_tick();

    EXPECT_EQ(probe_tick(h), "");
    EXPECT_FALSE(h->probe().in_flight());
    // Stats must be unchanged, so an idle tick also counts no sent or failed probe.
    EXPECT_EQ(h->stats(), before);
    for (const auto& d : h.sent_datagrams()) EXPECT_TRUE(messages_of<proto::Ping>(d).empty());
    // The probe schedule still moves ahead by one period, even though nothing was sent.
    EXPECT_EQ(h->next_probe_tick(), tick + secs(1));
}

TEST(ProbeTest, SuspectTargetGetsTheSuspicionBeforeThePingWhenBuddySystemIsOn) {
    for (const bool buddy : {true, false}) {
        SCOPED_TRACE(buddy);
        CoreConfig config = lan(true);
        config.buddy_system = buddy;
        CoreHarness h(std::move(config), local_identity());
        add_members(h, 1);
        suspect_member(h, "m0");
        h.drain_effects();
        // m0 is the only member, so it is the target even though it is Suspect.
        ASSERT_EQ(probe_tick(h), "m0");
        auto sent = pings_to(h.sent_datagrams(), member_addr(0));
        ASSERT_EQ(sent.size(), 1u);
        const auto& m = sent[0].messages;
        if (buddy) {
            // With the buddy system on, the Suspect must come first in the same datagram as the
            // Ping. That lets the target see it and refute before answering.
            ASSERT_GE(m.size(), 2u);
            ASSERT_TRUE(std::holds_alternative<proto::Suspect>(m[0]));
            const auto s = std::get<proto::Suspect>(m[0]);
            EXPECT_EQ(text(s.member), "m0");
            EXPECT_EQ(text(s.from), "local");
            EXPECT_EQ(s.incarnation, 1u);
            EXPECT_EQ(s.generation, kPeerGeneration);
            EXPECT_TRUE(std::holds_alternative<proto::Ping>(m[1]));
        } else {
            ASSERT_TRUE(std::holds_alternative<proto::Ping>(m[0]));
        }
    }
}

TEST(ProbeTest, EveryPassVisitsEachLiveMemberOnceAndNewcomersJoinThePassUnderWay) {
    CoreHarness h(true);
    add_members(h, 3);
    std::vector<std::string> targets;
    for (int i = 0; i < 3; ++i) {
        targets.push_back(probe_tick(h));
        // Each probe is acknowledged, so none of them fails and the next tick starts a fresh
        // probe.
        ack_probe(h);
    }
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), (std::set<std::string>{"m0", "m1", "m2"}));

    // A member that joins after the first probe of a pass is probed before
    // the pass ends.
    targets.clear();
    targets.push_back(probe_tick(h));
    ack_probe(h);
    // The newcomer joins after the first probe of the second pass, and add_member's default
    // incarnation and generation are used here.
    h.add_member("new", addr(50));
    for (int i = 0; i < 3; ++i) {
        targets.push_back(probe_tick(h));
        ack_probe(h);
    }
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), (std::set<std::string>{"m0", "m1", "m2", "new"}));
    // All seven probes were acknowledged, so none may count as failed.
    EXPECT_EQ(h->stats().probes_failed, 0u);
}

// ---- The indirect phase ----------------------------------------------------------

struct IndirectCase {
    // The configured limit on helpers. Case 10 still gives 3, because only three other Alive
    // members exist.
    std::uint64_t indirect_checks;
    std::size_t want;  // IndirectPings sent
};

TEST(IndirectPhaseTest, HelpersAreOtherAliveMembersAndThePhaseRunsOnce) {
    // Five members: the target, three other Alive ones and one Suspect.
    const IndirectCase cases[] = {{10, 3}, {3, 3}, {2, 2}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indirect_checks);
        CoreConfig config = lan(true);
        config.indirect_checks = c.indirect_checks;
        CoreHarness h(std::move(config), local_identity());
        add_members(h, 5);
        // Probe until the target is an Alive member, so that exactly one
        // member (m4, Suspect) is neither target nor helper.
        suspect_member(h, "m4");
        std::string target;
        while ((target = probe_tick(h)) == "m4") ack_probe(h);
        h.drain_effects();
        const Stats before = h->stats();
        const std::uint32_t seq = h->probe().seq;

        // A tick exactly at the Ack deadline, with no Ack received, starts the indirect phase.
        set_time(h, h->probe().ack_deadline);
        h.tick();

        std::set<SocketAddress, AddressLess> helpers;
        const auto effects = h.drain_effects();
        for (const auto& d : effects_of<effect::SendDatagram>(effects)) {
            auto o = h.open_datagram(d);
            ASSERT_TRUE(o);
            for (const auto& ip : messages_of<proto::IndirectPing>(*o)) {
                helpers.insert(o->to);
                EXPECT_EQ(ip.seq, seq);
                EXPECT_EQ(text(ip.target), target);
                EXPECT_EQ(ip.target_addr, h->probe().address);
                EXPECT_EQ(ip.requester, addr(1));
                // Every request asks the helper for a Nack, which is why expected_nacks below
                // equals the number of helpers.
                EXPECT_TRUE(ip.nack);
            }
        }
        EXPECT_EQ(helpers.size(), c.want);
        EXPECT_FALSE(helpers.contains(h->probe().address));
        EXPECT_FALSE(helpers.contains(member_addr(4)));
        EXPECT_EQ(h->stats().indirect_probes - before.indirect_probes, c.want);
        EXPECT_EQ(h->probe().expected_nacks, c.want);
        EXPECT_TRUE(h->probe().indirect_done);

        // The TCP ping goes out with the phase.
        EXPECT_EQ(h->stats().tcp_pings - before.tcp_pings, 1u);
        EXPECT_EQ(h->probe().status, ProbeState::Status::AwaitingTcpPing);
        const auto opens = effects_of<effect::OpenStream>(effects);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].to, h->probe().address);
        EXPECT_EQ(h->probe().request_id, opens[0].id);
        const auto frames = effects_of<effect::SendOnStream>(effects);
        ASSERT_EQ(frames.size(), 1u);
        auto frame = open_frame(h.codec(), frames[0]);
        ASSERT_TRUE(frame);
        const auto pings = messages_of<proto::Ping>(*frame);
        ASSERT_EQ(pings.size(), 1u);
        EXPECT_EQ(pings[0].seq, seq);
        EXPECT_EQ(text(pings[0].target), target);
        EXPECT_EQ(pings[0].source_addr, addr(1));

        // A later tick in the same period does not ask again.
        h.advance(ms(100));
        h.tick();
        for (auto& d : h.sent_datagrams()) EXPECT_TRUE(messages_of<proto::IndirectPing>(d).empty());
        EXPECT_EQ(h->stats().indirect_probes - before.indirect_probes, c.want);
        EXPECT_EQ(h->stats().tcp_pings - before.tcp_pings, 1u);
    }
}

TEST(IndirectPhaseTest, ReachingTheProbeTickSkipsThePhaseAndFailsTheProbe) {
    CoreHarness h(true);
    add_members(h, 3);
    const std::string target = probe_tick(h);
    h.drain_effects();
    const std::uint32_t seq = h->probe().seq;
    // The whole period passes without a tick at the Ack deadline.
    const std::string next = probe_tick(h);
    EXPECT_EQ(h->stats().indirect_probes, 0u);
    EXPECT_EQ(h->stats().tcp_pings, 0u);
    EXPECT_EQ(h->stats().probes_failed, 1u);
    EXPECT_EQ(h->local_health(), 1u);
    EXPECT_EQ(member(h.core(), target)->state, MemberState::Suspect);
    const auto suspects = outputs_of<output::MemberSuspect>(h.drain_outputs());
    ASSERT_EQ(suspects.size(), 1u);
    EXPECT_EQ(text(suspects[0].info.name), target);
    // The failed probe makes the local node the first and only confirmer of the new suspicion.
    EXPECT_EQ(h->suspicions().at(bytes_of(target)).confirmers(), std::vector<Bytes>{bytes_of("local")});
    // A new probe started at once.
    EXPECT_NE(next, "");
    // The replacement probe takes the next sequence number, so the failed one's late Acks can be
    // told apart.
    EXPECT_EQ(h->probe().seq, seq + 1);
}

TEST(IndirectPhaseTest, ProbeEndingWhileItsTcpPingIsOutClosesTheStreamWithoutAFailure) {
    CoreHarness h(true);
    add_members(h, 1);
    probe_tick(h);
    // With one member there are no helpers, but the stream ping to the target still opens a
    // request.
    set_time(h, h->probe().ack_deadline);
    h.tick();
    const StreamId id = h->probe().request_id;
    h.drain_effects();

    // The next probe tick ends the old probe and closes its stream. A stream ended this way is not
    // counted as a push-pull failure.
    probe_tick(h);
    const auto effects = h.drain_effects();
    EXPECT_EQ(closed_ids(effects), std::vector<StreamId>{id});
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    // The request is gone: no timeout later, and its answer is ignored.
    run_until(h, h.now() + secs(11));
    for (const StreamId closed : closed_ids(h.drain_effects())) EXPECT_NE(closed, id);
}

// ---- Local health --------------------------------------------------------------------

struct NackCase {
    // Four members give a target plus three helpers, so three Nacks are expected.
    std::uint32_t nacks_received;
    std::uint64_t want_missed;
    std::uint32_t want_health;
};

TEST(LocalHealthTest, MissingNacksRaiseTheScoreByTheNumberMissing) {
    // Missed Nacks are three minus the number received, and never less than zero: five Nacks count
    // as zero missed, not minus two. The score rises by the number missed.
    const NackCase cases[] = {{3, 0, 0}, {2, 1, 1}, {1, 2, 2}, {0, 3, 3}, {5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nacks_received);
        CoreHarness h(true);
        add_members(h, 4);
        probe_tick(h);
        set_time(h, h->probe().ack_deadline);
        h.tick();
        ASSERT_EQ(h->probe().expected_nacks, 3u);
        for (std::uint32_t i = 0; i < c.nacks_received; ++i)
            h.deliver(addr(3), proto::Message{proto::Nack{h->probe().seq}});

        const Nanos period_end = h->next_probe_tick();
        probe_tick(h);
        EXPECT_EQ(h->stats().probes_failed, 1u);
        EXPECT_EQ(h->stats().missed_nacks, c.want_missed);
        EXPECT_EQ(h->local_health(), c.want_health);
        // The score stretches the next period and the next Ack timeout.
        EXPECT_EQ(h->next_probe_tick(), period_end + secs(1) * (c.want_health + 1));
        EXPECT_EQ(h->probe().ack_deadline, period_end + ms(500) * (c.want_health + 1));
    }
}

TEST(LocalHealthTest, WithoutHelpersAFailedProbeRaisesTheScoreByOneEvenWithNacks) {
    CoreHarness h(true);
    add_members(h, 1);
    probe_tick(h);
    set_time(h, h->probe().ack_deadline);
    h.tick();
    // A lone member leaves no helpers, so no Nack can be missed; the failure itself adds one to
    // the score.
    EXPECT_EQ(h->probe().expected_nacks, 0u);
    probe_tick(h);
    EXPECT_EQ(h->stats().missed_nacks, 0u);
    EXPECT_EQ(h->local_health(), 1u);
}

TEST(LocalHealthTest, WithoutNacksFailuresRaiseAndSuccessesLowerTheScoreWithinItsBounds) {
    CoreConfig config = lan(true);
    config.nacks = false;
    config.awareness_max = 2;
    // Without the large multiplier, the target would turn Dead, and the failing probes would stop.
    config.suspicion_mult = 1000;  // keep the target Suspect, not Dead
    CoreHarness h(std::move(config), local_identity());
    add_members(h, 1);
    std::vector<std::uint32_t> scores;
    // The first tick only starts a probe; each of the three ticks after it finds the previous
    // probe unanswered.
    probe_tick(h);
    for (int i = 0; i < 3; ++i) {
        probe_tick(h);  // the previous probe failed
        scores.push_back(h->local_health());
    }
    for (int i = 0; i < 3; ++i) {
        ack_probe(h);
        probe_tick(h);
        scores.push_back(h->local_health());
    }
    // Failures raise the score to 1 and 2, then hold it at the cap of 2. Each acknowledged probe
    // then lowers it to 1 and 0, and the score stays at its floor of 0.
    EXPECT_EQ(scores, (std::vector<std::uint32_t>{1, 2, 2, 1, 0, 0}));
    EXPECT_EQ(h->stats().missed_nacks, 0u);
}

TEST(LocalHealthTest, SettingOffKeepsTheScoreAtZeroAndThePeriodsPlain) {
    CoreConfig config = lan(true);
    config.local_health = false;
    config.suspicion_mult = 1000;
    CoreHarness h(std::move(config), local_identity());
    add_members(h, 2);
    for (int i = 0; i < 4; ++i) {
        probe_tick(h);
        EXPECT_EQ(h->local_health(), 0u);
        EXPECT_EQ(h->next_probe_tick(), h.now() + secs(1));
        EXPECT_EQ(h->probe().ack_deadline, h.now() + ms(500));
    }
    // Four ticks settle three probes, all unanswered, yet the score stays at zero.
    EXPECT_EQ(h->stats().probes_failed, 3u);
}

TEST(LocalHealthTest, AcknowledgedProbeIsASuccessEvenAfterTheIndirectPhase) {
    CoreHarness h(true);
    add_members(h, 2);
    const std::string first = probe_tick(h);
    // m0 and m1 take turns, so the second target differs from the first, and the first one's
    // failure already raised the score to 1.
    const std::string second = probe_tick(h);  // the first failed
    ASSERT_EQ(h->local_health(), 1u);
    ASSERT_NE(first, second);
    set_time(h, h->probe().ack_deadline);
    h.tick();
    ASSERT_TRUE(h->probe().indirect_done);
    h.advance(ms(100));
    // The Ack arrives 100 ms into the indirect phase, before the period ends.
    ack_probe(h);

    probe_tick(h);
    EXPECT_EQ(h->stats().probes_failed, 1u);
    // The late Ack still counts as a success: no new failure, and the score drops from 1 back to
    // 0.
    EXPECT_EQ(h->local_health(), 0u);
    EXPECT_EQ(member(h.core(), second)->state, MemberState::Alive);
}

// A huge cap lets the score grow far; the stretched periods must still lie
// ahead, saturating rather than wrapping.
TEST(LocalHealthTest, LargeScoresStretchThePeriodsAndSaturate) {
    struct Case {
        Duration probe_interval;
        std::uint32_t score;
        bool saturates;
    };
    // The saturates flag marks the case where interval × (score + 1) would pass kNanosMax. There
    // the next tick must be pinned at kNanosMax instead of wrapping to an earlier time.
    const Case cases[] = {
        {Duration::from_secs(1), 1000, false},
        {Duration::from_secs(10'000'000), 1000, false},
        {Duration::from_secs(10'000'000), 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        CoreConfig config = lan(true);
        config.awareness_max = std::numeric_limits<std::uint32_t>::max();
        config.probe_interval = c.probe_interval;
        config.probe_timeout = Duration::from_millis(500);
        CoreHarness h(std::move(config), local_identity());
        // Each Suspect entry about the local node at its incarnation is
        // refuted, and each refutation raises the score by one.
        std::vector<proto::PushPullEntry> entries;
        // Incarnations 0 to score − 1 give exactly score entries, and the test checks that each
        // refutation adds one point.
        for (std::uint32_t inc = 0; inc < c.score; ++inc)
            entries.push_back({MemberState::Suspect, record(proto::as_bytes("local"), addr(1), inc, kLocalGeneration)});
        // The entries reach the node as an inbound push-pull exchange on stream 1.
        answer(h, inbound(1),
               stream_packet(h, proto::Message{proto::PushPullState{false, proto::PushPullEntries(entries)}}));
        ASSERT_EQ(h->local_health(), c.score);
        // The member is added only after the score is raised, so the next probe's timings use the
        // raised score.
        add_members(h, 1);

        probe_tick(h);
        const Nanos interval = c.probe_interval.as_nanos();
        const Nanos want_tick = c.saturates ? kNanosMax : h.now() + interval * (c.score + 1);
        EXPECT_EQ(h->next_probe_tick(), want_tick);
        // 500 ms × (score + 1) stays well within range in every case, so the Ack deadline is never
        // saturated.
        EXPECT_EQ(h->probe().ack_deadline, h.now() + ms(500) * (c.score + 1));
        // Even when the probe tick is pinned at the maximum, some deadline still lies ahead.
        EXPECT_GT(h->next_deadline(), h.now());
    }
}

TEST(LocalHealthTest, AfterEveryTickTheNextDeadlineLiesAhead) {
    // The caps cover no room to grow, a small cap and the largest possible cap.
    for (const std::uint32_t cap : {0u, 8u, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(cap);
        CoreConfig config = lan(true);
        config.awareness_max = cap;
        CoreHarness h(std::move(config), local_identity());
        add_members(h, 4);
        // The pending Join adds its own timers, so more kinds of deadlines are mixed into the
        // loop.
        h->on_command(h.now(), command::Join{{addr(99)}});
        for (int i = 0; i < 400; ++i) {
            set_time(h, h->next_deadline());
            h.tick();
            // A next deadline at or before now would make a driver that sleeps until it spin
            // without moving time forward.
            ASSERT_GT(h->next_deadline(), h.now()) << "after tick " << i;
            // Every third probe is answered, nothing else is.
            if (h->probe().in_flight() && h->probe().seq % 3 == 0) ack_probe(h);
            h.drain_effects();
        }
        EXPECT_LE(h->local_health(), cap);
    }
}

// ---- Reaping and suspicion expiry ------------------------------------------------------

TEST(ReapTest, DeadMembersGoAtTheFirstProbeTickAfterTheReclaimTimeOrTheReplayWindow) {
    struct Case {
        Duration dead_reclaim;
        Nanos after;
    };
    // Judging by these cases, reaping waits for the longer of the reclaim time and a 30 s window:
    // zero and 10 s both give 30 s, and 45 s gives 45 s.
    const Case cases[] = {
        {Duration{}, secs(30)}, {Duration::from_secs(10), secs(30)}, {Duration::from_secs(45), secs(45)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        CoreConfig config = lan(true);
        config.dead_reclaim = c.dead_reclaim;
        CoreHarness h(std::move(config), local_identity());
        add_members(h, 1);
        // The member dies at a probe tick; with nobody left to probe, the
        // following probe ticks come exactly one interval apart.
        probe_tick(h);
        ack_probe(h);
        h.deliver(addr(3),
                  proto::Message{proto::Dead{1, proto::as_bytes("m0"), proto::as_bytes("x"), kPeerGeneration}});
        const Nanos died = h.now();
        ASSERT_EQ(h->table().live(), 0u);

        while (h->next_probe_tick() < died + c.after) {
            run_until(h, h->next_probe_tick());
            // At every probe tick before the reap time, the dead member must still be in the
            // table.
            ASSERT_NE(member(h.core(), "m0"), nullptr) << "at " << h.now() - died;
        }
        EXPECT_EQ(h->next_probe_tick(), died + c.after);
        run_until(h, died + c.after);
        EXPECT_EQ(member(h.core(), "m0"), nullptr);
        // The reap also removes the member's address from the address index.
        EXPECT_EQ(h->table().address_count(member_addr(0)), 0u);
        EXPECT_EQ(h->table().live(), 0u);
    }
}

TEST(SuspicionExpiryTest, SuspectStillSuspectAtItsDeadlineIsDeclaredDead) {
    CoreConfig config = lan(true);
    // With no helpers, the test keeps indirect requests out of the picture.
    config.indirect_checks = 0;
    CoreHarness h(std::move(config), local_identity());
    add_members(h, 2);
    suspect_member(h, "m0");
    suspect_member(h, "m1");
    h.drain_outputs();
    // Both suspicions started at the same time; m0's deadline is the one being tested.
    const Nanos deadline = h->suspicions().at(bytes_of("m0")).deadline();
    // m1 refutes before its deadline.
    h.deliver(member_addr(1),
              proto::Message{proto::Alive{record(proto::as_bytes("m1"), member_addr(1), 2, kPeerGeneration)}});
    h.drain_outputs();

    // One nanosecond before the deadline is still too early for the Dead declaration.
    set_time(h, deadline - 1);
    h.tick();
    EXPECT_EQ(member(h.core(), "m0")->state, MemberState::Suspect);
    set_time(h, deadline);
    h.tick();
    EXPECT_EQ(member(h.core(), "m0")->state, MemberState::Dead);
    EXPECT_FALSE(h->suspicions().contains(bytes_of("m0")));
    const auto outputs = h.drain_outputs();
    const auto dead = outputs_of<output::MemberDead>(outputs);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(text(dead[0].info.name), "m0");
    const auto q = queued_about(h.core(), "m0");
    ASSERT_TRUE(q);
    const auto* d = std::get_if<update::Dead>(&q->second.update);
    ASSERT_NE(d, nullptr);
    // The local node declares m0 Dead at the suspected incarnation 1 and queues that update for
    // gossip.
    EXPECT_EQ(text(d->from), "local");
    EXPECT_EQ(d->incarnation, 1u);
    EXPECT_EQ(member(h.core(), "m1")->state, MemberState::Alive);
}

// ---- Requests, push-pull and reconnect -------------------------------------------------

TEST(PeriodicExchangeTest, MissedPushPullPeriodsRunOnceAndTheDeadlineMovesPastNow) {
    CoreHarness h(true);
    add_members(h, 1);
    const Nanos first = *h->push_pull_deadline();
    EXPECT_LT(first, kStart + secs(30));
    // Jumping ten whole periods plus 5 s must still give only one exchange, not one for each
    // missed period.
    set_time(h, first + 10 * secs(30) + secs(5));
    h.tick();
    const auto effects = h.drain_effects();
    const auto opens = effects_of<effect::OpenStream>(effects);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].to, member_addr(0));
    const auto states = states_on(h, effects, opens[0].id);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].join);
    // Two entries: the local node and m0.
    EXPECT_EQ(states[0].entries.size(), 2u);
    // The deadline moves to the first period boundary after now: now is first + 305 s, so the next
    // deadline is first + 330 s.
    EXPECT_EQ(*h->push_pull_deadline(), first + 11 * secs(30));
    EXPECT_GT(*h->push_pull_deadline(), h.now());
    EXPECT_LT(*h->push_pull_deadline(), h.now() + secs(30));
}

TEST(PeriodicExchangeTest, UnansweredPushPullTimesOutAsAFailure) {
    CoreHarness h(true);
    add_members(h, 1);
    set_time(h, *h->push_pull_deadline());
    h.tick();
    const auto opens = effects_of<effect::OpenStream>(h.drain_effects());
    ASSERT_EQ(opens.size(), 1u);
    const Nanos opened = h.now();
    // The stream's timeout, 10 s after it opened, must be reflected in the next deadline.
    EXPECT_LE(h->next_deadline(), opened + secs(10));

    set_time(h, opened + secs(10) - 1);
    h.tick();
    EXPECT_EQ(h->stats().push_pull_failures, 0u);
    set_time(h, opened + secs(10));
    h.tick();
    EXPECT_EQ(h->stats().push_pull_failures, 1u);
    const auto closed = closed_ids(h.drain_effects());
    EXPECT_NE(std::find(closed.begin(), closed.end(), opens[0].id), closed.end());
}

TEST(PeriodicExchangeTest, ReconnectTalksOnlyToDeadMembers) {
    for (const bool with_dead : {true, false}) {
        SCOPED_TRACE(with_dead);
        CoreConfig config = lan(true);
        // Push-pull is switched off, so the only stream that can open here is a reconnect attempt.
        config.push_pull_interval = Duration{};
        CoreHarness h(std::move(config), local_identity());
        EXPECT_FALSE(h->push_pull_deadline());
        add_members(h, 3);
        if (with_dead)
            h.deliver(addr(3),
                      proto::Message{proto::Dead{1, proto::as_bytes("m0"), proto::as_bytes("x"), kPeerGeneration}});
        h.deliver(addr(3),
                  proto::Message{proto::Dead{1, proto::as_bytes("m1"), proto::as_bytes("m1"), kPeerGeneration}});
        h.drain_effects();
        set_time(h, *h->reconnect_deadline());
        h.tick();
        const auto opens = effects_of<effect::OpenStream>(h.drain_effects());
        if (with_dead) {
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0].to, member_addr(0));
        } else {
            EXPECT_TRUE(opens.empty());
        }
    }
}

TEST(PeriodicExchangeTest, ZeroIntervalsSwitchTheTimersOff) {
    CoreConfig config = lan(true);
    config.push_pull_interval = Duration{};
    config.reconnect_interval = Duration{};
    // Switching off the stream fallback for pings stops the probe of m1 from opening a stream, so
    // any OpenStream could only come from the two timers.
    config.tcp_fallback_ping = false;
    CoreHarness h(std::move(config), local_identity());
    add_members(h, 2);
    h.deliver(addr(3), proto::Message{proto::Dead{1, proto::as_bytes("m0"), proto::as_bytes("x"), kPeerGeneration}});
    run_until(h, h.now() + secs(120));
    EXPECT_TRUE(effects_of<effect::OpenStream>(h.drain_effects()).empty());
    EXPECT_FALSE(h->push_pull_deadline());
    EXPECT_FALSE(h->reconnect_deadline());
}

// ---- After a leave ------------------------------------------------------------------------

TEST(AfterLeaveTest, NoProbesOrExchangesButGossipGoesOn) {
    CoreHarness h(true);
    add_members(h, 2);
    // m1 is Dead before the leave, so it can still be reaped afterwards.
    h.deliver(addr(3), proto::Message{proto::Dead{1, proto::as_bytes("m1"), proto::as_bytes("x"), kPeerGeneration}});
    h->on_command(h.now(), command::Leave{});
    h.drain_effects();
    const Stats before = h->stats();

    std::size_t notices = 0;
    for (int i = 0; i < 300; ++i) {
        // Each step jumps to the next deadline, so the 300 steps cover more than a minute, which
        // is checked below.
        set_time(h, h->next_deadline());
        h.tick();
        const auto effects = h.drain_effects();
        EXPECT_TRUE(effects_of<effect::OpenStream>(effects).empty());
        for (const auto& d : effects_of<effect::SendDatagram>(effects)) {
            auto o = h.open_datagram(d);
            ASSERT_TRUE(o);
            EXPECT_TRUE(messages_of<proto::Ping>(*o).empty());
            EXPECT_TRUE(messages_of<proto::IndirectPing>(*o).empty());
            // Dead messages still go out in gossip: the leave's own notice and m1's.
            notices += messages_of<proto::Dead>(*o).size();
        }
    }
    EXPECT_GT(h.now(), kStart + secs(60));
    EXPECT_EQ(h->stats().probes_sent, before.probes_sent);
    EXPECT_GT(notices, 0u);
    // The leave completed once its notice was spread.
    const auto r = replies(h.drain_outputs());
    ASSERT_EQ(r.size(), 1u);
    // The single reply is the Leave command's, and it completes only after its notice has been
    // spread.
    EXPECT_EQ(r[0].result, ReplyResult::Done);
    // Dead members are still reaped.
    EXPECT_EQ(member(h.core(), "m1"), nullptr);
}

}  // namespace
}  // namespace corvane::core::testing
