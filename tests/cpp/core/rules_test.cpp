// The member rules, driven through received datagrams: which claim wins by
// generation and incarnation, which events they queue, and how the node
// answers claims about itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "core_fixture_more.hpp"

namespace corvane::core::testing {
namespace {

// The generation given to every peer these tests add. Tests that need an older or newer peer life
// use kPeerGeneration ± 1 or 3000.
constexpr std::uint64_t kPeerGeneration = 2000;

// Arguments run member, accuser, incarnation, generation. A generation of 0 in a claim is treated
// by the rules as unknown.
proto::Message suspect(std::string_view member, std::string_view from, std::uint32_t inc, std::uint64_t gen) {
    return proto::Suspect{inc, proto::as_bytes(member), proto::as_bytes(from), gen};
}

// When `from` equals `member`, the rules read the claim as a leave rather than a death (see
// DeadOrLeaveByTheFromField).
proto::Message dead(std::string_view member, std::string_view from, std::uint32_t inc, std::uint64_t gen) {
    return proto::Dead{inc, proto::as_bytes(member), proto::as_bytes(from), gen};
}

// Wraps a full record: name, address, incarnation, generation and meta. Meta defaults to empty.
proto::Message alive(std::string_view name, const SocketAddress& address, std::uint32_t inc, std::uint64_t gen,
                     ByteView meta = {}) {
    return proto::Alive{record(proto::as_bytes(name), address, inc, gen, meta)};
}

// Checks that the drained outputs hold exactly one entry of kind T and returns it. On a mismatch
// it records a failure and returns a static default T. Callers can then go on reading fields
// instead of dereferencing a bad variant. The reference stays valid after return because it points
// at a static or into the caller's vector.
template <class T>
const T& only_output(const std::vector<CoreOutput>& outputs) {
    EXPECT_EQ(outputs.size(), 1u);
    static const T none{};
    if (outputs.size() != 1 || !std::holds_alternative<T>(outputs[0])) {
        ADD_FAILURE() << "expected exactly one output of the asked kind";
        return none;
    }
    return std::get<T>(outputs[0]);
}

// ---- Claims about the local node ------------------------------------------

TEST(RefutationTest, SuspectAtLocalIncarnationRefutesAndOwnAliveComingBackChangesNothing) {
    // A fresh harness starts the local node at incarnation 0 and generation kLocalGeneration, with
    // health 0.
    CoreHarness h;
    // Incarnation 0 matches the local one, so the node refutes. Incarnation goes 0 → 1, health
    // goes 0 → 1, and an update::Alive at incarnation 1 is queued.
    h.deliver(addr(2), suspect("local", "a", 0, kLocalGeneration));

    EXPECT_EQ(h->local().incarnation, 1u);
    EXPECT_EQ(h->stats().refutations, 1u);
    EXPECT_EQ(h->local_health(), 1u);
    auto queued = queued_about(h.core(), "local");
    ASSERT_TRUE(queued);
    const auto* own = std::get_if<update::Alive>(&queued->second.update);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->incarnation, 1u);
    EXPECT_EQ(own->generation, kLocalGeneration);
    // A refutation is internal. It queues gossip but emits no output to the application.
    EXPECT_TRUE(h.drain_outputs().empty());

    // The same claim as an Alive (the node's own announcement coming back) is
    // no reason to refute.
    const auto id = queued_id(h.core(), "local");
    // Incarnation 1 at the node's own address equals the current self, not a newer one. Nothing
    // moves, and the unchanged queue id shows the Alive was not queued again.
    h.deliver(addr(2), alive("local", addr(1), 1, kLocalGeneration));
    EXPECT_EQ(h->local().incarnation, 1u);
    EXPECT_EQ(h->stats().refutations, 1u);
    EXPECT_EQ(h->local_health(), 1u);
    EXPECT_EQ(queued_id(h.core(), "local"), id);
}

// Expected outcome of one Suspect or Dead claim about the local node. want_requeued compares the
// queue id before and after, to tell whether a new self-announcement was queued.
struct RefuteCase {
    const char* what;
    std::uint32_t claim_inc;
    std::uint64_t claim_gen;
    std::uint64_t want_gen;
    std::uint32_t want_inc;
    std::uint64_t want_refutations;
    std::uint32_t want_health;
    bool want_requeued;
};

// The local node starts each case at incarnation 5 and generation 1000, with
// a local health score of 1 from the refutation that got it there.
const RefuteCase kRefuteCases[] = {
    {"equal incarnation", 5, kLocalGeneration, kLocalGeneration, 6, 1, 2, true},
    {"newer incarnation", 9, kLocalGeneration, kLocalGeneration, 10, 1, 2, true},
    {"older incarnation only re-announces", 3, kLocalGeneration, kLocalGeneration, 5, 0, 1, true},
    {"unknown generation takes the incarnation path", 5, 0, kLocalGeneration, 6, 1, 2, true},
    {"newer generation, older incarnation", 3, 2000, 2001, 5, 1, 1, true},
    {"newer generation, newer incarnation", 7, 2000, 2001, 8, 1, 1, true},
    {"newer generation, equal incarnation", 5, 2000, 2001, 6, 1, 1, true},
    {"older generation only re-announces", 100, 500, kLocalGeneration, 5, 0, 1, true},
};

// From the rows: the generation is compared first. A newer claim generation moves the local
// generation to claim + 1 and leaves health alone. Incarnation becomes the larger of the local one
// and claim + 1: 3 gives max(5, 4) = 5, 7 gives 8. Within one generation, or when the claim's
// generation is 0, incarnation decides. Equal or newer becomes claim + 1 and counts a refutation.
// Older leaves everything as it is but still queues a fresh announcement.
TEST(RefutationTest, SuspectAndDeadAboutLocalFollowGenerationThenIncarnation) {
    for (const bool as_dead : {false, true}) {
        for (const auto& c : kRefuteCases) {
            SCOPED_TRACE(std::string(c.what) + (as_dead ? " (Dead)" : " (Suspect)"));
            CoreHarness h;
            // Setup: the suspect at incarnation 4 is refuted to 5 and raises health to 1. This is
            // the starting point the comment above the table describes.
            h.deliver(addr(2), suspect("local", "a", 4, kLocalGeneration));
            ASSERT_EQ(h->local().incarnation, 5u);
            const Stats before = h->stats();
            // Taken after setup, so a change here comes only from the claim under test.
            const auto id_before = queued_id(h.core(), "local");

            h.deliver(addr(2), as_dead ? dead("local", "a", c.claim_inc, c.claim_gen)
                                       : suspect("local", "a", c.claim_inc, c.claim_gen));

            EXPECT_EQ(h->local().generation, c.want_gen);
            EXPECT_EQ(h->local().incarnation, c.want_inc);
            EXPECT_EQ(h->stats().refutations - before.refutations, c.want_refutations);
            EXPECT_EQ(h->local_health(), c.want_health);
            EXPECT_EQ(h->local().state, MemberState::Alive);
            const auto q = queued_about(h.core(), "local");
            ASSERT_TRUE(q);
            // q->first.second is the queue id of the entry about "local". Every row expects a new
            // one, including rows that do not count a refutation.
            EXPECT_EQ(q->first.second != id_before, c.want_requeued);
            const auto* own = std::get_if<update::Alive>(&q->second.update);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(own->generation, c.want_gen);
            EXPECT_EQ(own->incarnation, c.want_inc);
        }
    }
}

TEST(RefutationTest, DeadWithLeaveFormAboutLocalIsRefutedToo) {
    CoreHarness h;
    // The leave form, with "local" as its own accuser, is still refuted while the node is live.
    // Only the node's own leave command stops refutation (see the after-leave test).
    h.deliver(addr(2), dead("local", "local", 0, kLocalGeneration));
    EXPECT_EQ(h->local().state, MemberState::Alive);
    EXPECT_EQ(h->local().incarnation, 1u);
    EXPECT_EQ(h->stats().refutations, 1u);
}

// A generation one past the claim, skipping 0: a claim of 2^64 - 1 leaves the
// node at generation 1.
TEST(RefutationTest, NewerGenerationAtTheTopOfTheRangeWrapsToOneNotZero) {
    // The local generation is set high so the claim 2^64 - 1 is still strictly newer. claim + 1
    // wraps to 0, which is skipped, so the node ends at 1.
    const std::uint64_t local_gen = (std::uint64_t{1} << 63) + 5;
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // A fresh harness per block, so the Dead case and the Alive case each start from the same
    // local state.
    const auto make = [&] {
        LocalIdentity id = local_identity();
        id.generation = local_gen;
        return CoreHarness(lan(), std::move(id));
    };
    {
        SCOPED_TRACE("Dead about the local node");
        CoreHarness h = make();
        h.deliver(addr(2), dead("local", "a", 0, top));
        EXPECT_EQ(h->local().generation, 1u);
        // Incarnation 0 with a claim at 0 moves to max(0, 0 + 1) = 1, the same rule as in the
        // table above.
        EXPECT_EQ(h->local().incarnation, 1u);
        EXPECT_EQ(h->stats().refutations, 1u);
    }
    {
        SCOPED_TRACE("Alive about the local node from its own address");
        CoreHarness h = make();
        h.deliver(addr(2), alive("local", addr(1), 0, top));
        EXPECT_EQ(h->local().generation, 1u);
        EXPECT_EQ(h->local().incarnation, 1u);
        EXPECT_EQ(h->stats().refutations, 1u);
    }
}

TEST(RefutationTest, AliveAboutLocalRefutesOnlyWhenStrictlyNewer) {
    struct Case {
        std::uint32_t inc;
        std::uint64_t gen;
        std::uint32_t want_inc;
        std::uint64_t want_gen;
        std::uint64_t want_refutations;
    };
    // An Alive at the node's own address. Only a strictly newer (generation, incarnation) pair
    // moves anything. Generation 1001 is newer than local 1000, so the node takes 1002 and
    // incarnation max(0, 0 + 1) = 1.
    const Case cases[] = {
        {0, kLocalGeneration, 0, kLocalGeneration, 0},  // its own announcement
        {3, kLocalGeneration, 4, kLocalGeneration, 1},  // someone claims a newer self
        {3, 0, 4, kLocalGeneration, 1},                 // unknown generation: incarnation path
        {0, 999, 0, kLocalGeneration, 0},               // an older life of this node
        {0, 1001, 1, 1002, 1},                          // a newer life: generation and incarnation move on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "inc " << c.inc << " gen " << c.gen);
        CoreHarness h;
        h.deliver(addr(2), alive("local", addr(1), c.inc, c.gen));
        EXPECT_EQ(h->local().incarnation, c.want_inc);
        EXPECT_EQ(h->local().generation, c.want_gen);
        EXPECT_EQ(h->stats().refutations, c.want_refutations);
        // Rule A never touches the local health score.
        EXPECT_EQ(h->local_health(), 0u);
        // Refuting an Alive queues gossip but produces no application output.
        EXPECT_TRUE(h.drain_outputs().empty());
    }
}

TEST(RefutationTest, OwnNameFromAnotherAddressIsANameConflictWhateverItsNumbers) {
    // Generations 1 (older), equal and 5000 (newer) all give the same result. At another address
    // the name conflict comes before any generation or incarnation comparison.
    for (const std::uint64_t gen : {std::uint64_t{1}, kLocalGeneration, std::uint64_t{5000}}) {
        SCOPED_TRACE(gen);
        CoreHarness h;
        h.deliver(addr(2), alive("local", addr(9), 0, gen));
        EXPECT_EQ(h->stats().name_conflicts, 1u);
        EXPECT_EQ(h->stats().refutations, 0u);
        EXPECT_EQ(h->local().generation, kLocalGeneration);
        EXPECT_EQ(h->local().incarnation, 0u);
        const auto outputs = h.drain_outputs();
        const auto& conflict = only_output<output::NameConflict>(outputs);
        // The conflict output carries the local node's unchanged info next to the address that
        // claimed the name.
        EXPECT_EQ(conflict.info, MemberInfo::of(h->local()));
        EXPECT_EQ(conflict.other, addr(9));
    }
}

// Neither the IPv6 scope id nor the flow label travels on the wire, so the
// node's own announcement comes back without them.
TEST(RefutationTest, OwnAddressIsRecognisedWithoutScopeIdAndFlowLabel) {
    LocalIdentity id = local_identity();
    // The local address carries scope id 3 and flow info 7. Claims arrive as addr6(1) without them
    // and must still match.
    id.address = addr6(1, /*scope_id=*/3, /*flow_info=*/7);
    CoreHarness h(lan(true), std::move(id));

    // Equal numbers at the node's own address: no conflict and no output.
    h.deliver(addr(2), alive("local", addr6(1), 0, kLocalGeneration));
    EXPECT_EQ(h->stats().name_conflicts, 0u);
    EXPECT_TRUE(h.drain_outputs().empty());

    // Incarnation 4 from the stripped address is a newer self, so it is refuted to 5. The address
    // was matched as the node's own.
    h.deliver(addr(2), alive("local", addr6(1), 4, kLocalGeneration));
    EXPECT_EQ(h->stats().name_conflicts, 0u);
    EXPECT_EQ(h->local().incarnation, 5u);

    // Another port, or another host, is somebody else.
    h.deliver(addr(2), alive("local", addr6(1, 0, 0, kPort + 1), 0, kLocalGeneration));
    // Same host with matching scope and flow, but a different host octet. That is another node, so
    // this is the second conflict.
    h.deliver(addr(2), alive("local", addr6(2, 3, 7), 0, kLocalGeneration));
    EXPECT_EQ(h->stats().name_conflicts, 2u);
}

TEST(RefutationTest, AfterLeaveClaimsAreNotRefutedButHealthAndNameConflictsStillCount) {
    CoreHarness h;
    // Leave sets the local state to Left and queues a leave notice. Its outputs are drained so
    // that later checks see only what the claims produce.
    h->on_command(h.now(), command::Leave{});
    ASSERT_EQ(h->local().state, MemberState::Left);
    h.drain_outputs();
    const auto id = queued_id(h.core(), "local");

    // Health still rises on a Suspect about the node after it has left, even though nothing is
    // refuted.
    h.deliver(addr(2), suspect("local", "a", 0, kLocalGeneration));
    EXPECT_EQ(h->local_health(), 1u);
    // Newer generation 5000, older generation 10 and incarnation 7 claims follow. None of them
    // refutes or moves the local numbers while the node is Left.
    h.deliver(addr(2), dead("local", "a", 0, 5000));
    h.deliver(addr(2), dead("local", "a", 0, 10));
    h.deliver(addr(2), suspect("local", "a", 0, 10));
    h.deliver(addr(2), alive("local", addr(1), 7, kLocalGeneration));
    h.deliver(addr(2), alive("local", addr(1), 0, 5000));

    EXPECT_EQ(h->local().state, MemberState::Left);
    EXPECT_EQ(h->local().incarnation, 0u);
    EXPECT_EQ(h->local().generation, kLocalGeneration);
    EXPECT_EQ(h->stats().refutations, 0u);
    // The leave notice stays the queued entry about the local node.
    EXPECT_EQ(queued_id(h.core(), "local"), id);
    EXPECT_TRUE(h.drain_outputs().empty());

    // A name conflict at another address is still reported. Its info shows the node as Left.
    h.deliver(addr(2), alive("local", addr(9), 0, kLocalGeneration));
    EXPECT_EQ(h->stats().name_conflicts, 1u);
    const auto outputs = h.drain_outputs();
    const auto& conflict = only_output<output::NameConflict>(outputs);
    EXPECT_EQ(conflict.info.state, MemberState::Left);
}

TEST(RefutationTest, HealthRiseIsCappedAndOffWhenLocalHealthIsOff) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        CoreConfig c = lan();
        c.local_health = on;
        // With awareness_max 2, health stops at 2 however many refutations arrive.
        c.awareness_max = 2;
        CoreHarness h(std::move(c), local_identity());
        // Each suspect at the current incarnation is refuted, so 0, 1, …, 4 take the incarnation
        // to 5. That would be five health rises without the cap. With local_health off, health
        // stays 0 while refutation goes on.
        for (std::uint32_t inc = 0; inc < 5; ++inc) h.deliver(addr(2), suspect("local", "a", inc, kLocalGeneration));
        EXPECT_EQ(h->local().incarnation, 5u);
        EXPECT_EQ(h->local_health(), on ? 2u : 0u);
    }
}

// ---- Alive: new members and admission --------------------------------------

TEST(AliveRuleTest, NewMemberIsJoinedWithItsRecordAndGossiped) {
    CoreHarness h;
    const Bytes meta = meta_of_size(10);
    // An unknown name at a fresh address within the admission limits becomes a new member straight
    // away, Alive at the claimed numbers.
    h.deliver(addr(2), alive("a", addr(2), 4, kPeerGeneration, meta));

    const auto outputs = h.drain_outputs();
    const auto& joined = only_output<output::MemberJoined>(outputs);
    // MemberInfo fields in order: name, meta, address, generation, incarnation, state.
    EXPECT_EQ(joined.info, (MemberInfo{bytes_of("a"), meta, addr(2), kPeerGeneration, 4, MemberState::Alive}));
    const Member* m = member(h.core(), "a");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, MemberState::Alive);
    EXPECT_EQ(m->state_changed, h.now());
    // live() is 1 with one peer, so the local node is not counted in the table.
    EXPECT_EQ(h->table().live(), 1u);
    EXPECT_EQ(h->table().address_count(addr(2)), 1u);
    const auto q = queued_about(h.core(), "a");
    ASSERT_TRUE(q);
    const auto* u = std::get_if<update::Alive>(&q->second.update);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->incarnation, 4u);
    EXPECT_EQ(u->meta, meta);
    // Alive gossip about a new member is not marked only_live.
    EXPECT_FALSE(q->second.only_live);
}

TEST(AliveRuleTest, AdmissionIsBoundedByThePacketBudget) {
    CoreConfig c = lan();
    // At most three unknown members may be admitted from one datagram.
    c.max_new_members_per_packet = 3;
    CoreHarness h(std::move(c), local_identity());
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::vector<proto::Message> messages;
    for (std::size_t i = 0; i < names.size(); ++i)
        messages.push_back(alive(names[i], addr(static_cast<std::uint8_t>(10 + i)), 1, kPeerGeneration));
    // Five Alive claims in one datagram. The first three in message order are admitted. "d" and
    // "e" are counted as refused, and get no output and no queued gossip.
    h.deliver(addr(2), messages);

    EXPECT_EQ(h->table().size(), 3u);
    EXPECT_EQ(h->stats().members_refused, 2u);
    const auto joined = outputs_of<output::MemberJoined>(h.drain_outputs());
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(text(joined[0].info.name), "a");
    EXPECT_EQ(text(joined[1].info.name), "b");
    EXPECT_EQ(text(joined[2].info.name), "c");
    EXPECT_FALSE(queued_about(h.core(), "d"));

    // The budget is per datagram: the next one admits the others.
    h.deliver(addr(2), messages);
    EXPECT_EQ(h->table().size(), 5u);
    EXPECT_EQ(h->stats().members_refused, 2u);
}

TEST(AliveRuleTest, TableNeverHoldsMaxMembersBesideTheLocalNode) {
    CoreConfig c = lan();
    // With max_members 3 the table holds at most two peers, leaving the third place to the local
    // node.
    c.max_members = 3;
    CoreHarness h(std::move(c), local_identity());
    h.add_member("a", addr(2));
    h.add_member("b", addr(3));
    ASSERT_EQ(h->table().size(), 2u);
    h.drain_outputs();

    // The third peer would fill max_members with the local node counted. It is refused with no
    // output and no gossip, only the counter.
    h.add_member("c", addr(4));
    EXPECT_EQ(h->table().size(), 2u);
    EXPECT_EQ(h->stats().members_refused, 1u);
    EXPECT_TRUE(h.drain_outputs().empty());
    EXPECT_FALSE(queued_about(h.core(), "c"));

    // Known members are still updated.
    h.add_member("a", addr(2), 2);
    EXPECT_EQ(member(h.core(), "a")->incarnation, 2u);
}

// ---- Alive: known members ----------------------------------------------------

TEST(AliveRuleTest, IncarnationZeroIsNewerThanTheLargest) {
    CoreHarness h;
    // Incarnations compare in a circle: 0 follows 2^32 - 1. So 0 counts as newer here and is
    // applied and gossiped again.
    h.add_member("a", addr(2), std::numeric_limits<std::uint32_t>::max());
    h.drain_outputs();
    const auto id = queued_id(h.core(), "a");

    h.deliver(addr(2), alive("a", addr(2), 0, kPeerGeneration));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 0u);
    EXPECT_NE(queued_id(h.core(), "a"), id);

    // And the other way round, 0 is not older than 2^32 - 1's successor.
    h.deliver(addr(2), alive("a", addr(2), std::numeric_limits<std::uint32_t>::max(), kPeerGeneration));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 0u);
}

TEST(AliveRuleTest, EventsOfANewerIncarnationDependOnTheOldState) {
    const Bytes old_meta = meta_of_size(5);
    const Bytes new_meta = meta_of_size(8);
    struct Case {
        const char* what;
        MemberState old_state;
        bool new_meta;
        std::vector<std::size_t> want;  // output kinds, by variant index
    };
    // These indices are positions in the CoreOutput variant, compared against o.index() below.
    constexpr std::size_t kJoined = 1, kRecovered = 3, kUpdated = 6;
    const Case cases[] = {
        {"dead, same meta", MemberState::Dead, false, {kJoined}},
        {"dead, new meta", MemberState::Dead, true, {kJoined}},
        {"left", MemberState::Left, true, {kJoined}},
        {"suspect, same meta", MemberState::Suspect, false, {kRecovered}},
        {"suspect, new meta", MemberState::Suspect, true, {kRecovered, kUpdated}},
        {"alive, same meta", MemberState::Alive, false, {}},
        {"alive, new meta", MemberState::Alive, true, {kUpdated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h;
        // Each row starts at incarnation 1. The setup claims from addr(3) move the member to
        // Suspect, Dead or Left, the last by naming "a" as its own accuser.
        h.add_member("a", addr(2), 1, kPeerGeneration, old_meta);
        if (c.old_state == MemberState::Suspect) h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
        if (c.old_state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 1, kPeerGeneration));
        if (c.old_state == MemberState::Left) h.deliver(addr(3), dead("a", "a", 1, kPeerGeneration));
        ASSERT_EQ(member(h.core(), "a")->state, c.old_state);
        h.drain_outputs();
        const std::uint64_t live_before = h->table().live();
        // Moves the clock so that state_changed == now shows a reset made by the claim under test,
        // not by setup.
        h.advance(ms(10));

        // Incarnation 2 is newer than 1, so the claim wins from every old state.
        h.deliver(addr(2), alive("a", addr(2), 2, kPeerGeneration, c.new_meta ? ByteView(new_meta) : old_meta));

        const Member* m = member(h.core(), "a");
        EXPECT_EQ(m->state, MemberState::Alive);
        EXPECT_EQ(m->incarnation, 2u);
        EXPECT_EQ(m->meta, c.new_meta ? new_meta : old_meta);
        EXPECT_FALSE(h->suspicions().contains(bytes_of("a")));
        // Only Dead and Left leave the live count. A Suspect or Alive member coming back does not
        // add to it again.
        EXPECT_EQ(h->table().live(), is_live(c.old_state) ? live_before : live_before + 1);
        // state_changed is reset for every old state except Alive. Suspect → Alive counts as a
        // change.
        EXPECT_EQ(m->state_changed == h.now(), c.old_state != MemberState::Alive);
        const auto outputs = h.drain_outputs();
        std::vector<std::size_t> kinds;
        for (const auto& o : outputs) kinds.push_back(o.index());
        EXPECT_EQ(kinds, c.want);
        for (const auto& o : outputs) {
            if (const auto* u = std::get_if<output::MemberUpdated>(&o)) {
                EXPECT_EQ(u->previous_meta, old_meta);
                EXPECT_EQ(u->info.meta, new_meta);
            }
        }
        // The accepted claim is gossiped in every case.
        const auto q = queued_about(h.core(), "a");
        ASSERT_TRUE(q);
        ASSERT_TRUE(std::holds_alternative<update::Alive>(q->second.update));
        EXPECT_EQ(std::get<update::Alive>(q->second.update).incarnation, 2u);
    }
}

TEST(AliveRuleTest, NewerClaimFromAnotherAddressIsANameConflictInEveryState) {
    for (const MemberState state : {MemberState::Alive, MemberState::Suspect, MemberState::Dead, MemberState::Left}) {
        SCOPED_TRACE(static_cast<int>(state));
        CoreHarness h;
        h.add_member("a", addr(2));
        // The member is put into each state before the conflict. The next claim has incarnation 2
        // and generation kPeerGeneration, so only its address stops it from winning.
        if (state == MemberState::Suspect) h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
        if (state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 1, kPeerGeneration));
        if (state == MemberState::Left) h.deliver(addr(3), dead("a", "a", 1, kPeerGeneration));
        h.drain_outputs();
        const Member before = *member(h.core(), "a");
        const auto id = queued_id(h.core(), "a");

        // Newer by incarnation but from addr(9). The member keeps its record, address and queue
        // entry, and only the conflict is reported.
        h.deliver(addr(9), alive("a", addr(9), 2, kPeerGeneration));

        EXPECT_EQ(h->stats().name_conflicts, 1u);
        const auto outputs = h.drain_outputs();
        const auto& conflict = only_output<output::NameConflict>(outputs);
        EXPECT_EQ(conflict.info, MemberInfo::of(before));
        EXPECT_EQ(conflict.other, addr(9));
        EXPECT_EQ(MemberInfo::of(*member(h.core(), "a")), MemberInfo::of(before));
        EXPECT_EQ(queued_id(h.core(), "a"), id);
    }
}

// Left is not covered here. The loop checks Alive, Suspect and Dead.
TEST(AliveRuleTest, NewerGenerationAtTheSameAddressIsARestart) {
    for (const MemberState state : {MemberState::Alive, MemberState::Suspect, MemberState::Dead}) {
        SCOPED_TRACE(static_cast<int>(state));
        CoreHarness h;
        const Bytes meta = meta_of_size(6);
        h.add_member("a", addr(2), 5, kPeerGeneration);
        if (state == MemberState::Suspect) h.deliver(addr(3), suspect("a", "b", 5, kPeerGeneration));
        if (state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 5, kPeerGeneration));
        h.drain_outputs();
        const MemberInfo old_info = MemberInfo::of(*member(h.core(), "a"));
        h.advance(ms(10));

        // A restart starts from a low incarnation again.
        h.deliver(addr(2), alive("a", addr(2), 0, 3000, meta));

        EXPECT_EQ(h->stats().restarts, 1u);
        const Member* m = member(h.core(), "a");
        EXPECT_EQ(m->state, MemberState::Alive);
        EXPECT_EQ(m->generation, 3000u);
        EXPECT_EQ(m->incarnation, 0u);
        EXPECT_EQ(m->meta, meta);
        EXPECT_EQ(m->state_changed, h.now());
        EXPECT_FALSE(h->suspicions().contains(bytes_of("a")));
        EXPECT_EQ(h->table().live(), 1u);

        const auto outputs = h.drain_outputs();
        std::size_t i = 0;
        // A member that was still live, or Suspect, is first reported as Left with its old info. A
        // Dead member goes straight to MemberJoined.
        if (state != MemberState::Dead) {
            ASSERT_GE(outputs.size(), 1u);
            const auto* left = std::get_if<output::MemberLeft>(&outputs[0]);
            ASSERT_NE(left, nullptr);
            MemberInfo want = old_info;
            want.state = MemberState::Left;
            EXPECT_EQ(left->info, want);
            i = 1;
        }
        ASSERT_EQ(outputs.size(), i + 1);
        const auto* joined = std::get_if<output::MemberJoined>(&outputs[i]);
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(joined->info, MemberInfo::of(*m));
    }
}

TEST(AliveRuleTest, RestartOfAnAliveMemberStillResetsItsStateChangeTime) {
    CoreHarness h;
    h.add_member("a", addr(2), 5, kPeerGeneration);
    const Nanos joined_at = member(h.core(), "a")->state_changed;
    h.advance(secs(3));
    // Same incarnation 5, generation one higher. The state stays Alive, yet state_changed still
    // moves. An Alive claim with only a newer incarnation leaves it as it was.
    h.deliver(addr(2), alive("a", addr(2), 5, kPeerGeneration + 1));
    EXPECT_NE(member(h.core(), "a")->state_changed, joined_at);
    EXPECT_EQ(member(h.core(), "a")->state_changed, h.now());
}

TEST(AliveRuleTest, OlderConflictingGenerationIsIgnoredWhateverItsIncarnation) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    h.drain_outputs();
    const auto id = queued_id(h.core(), "a");
    // Generation kPeerGeneration - 1 is older. It is dropped at the member's own address and at
    // addr(9) alike. Even incarnation 1'000'000 does not help, and the other address gives no name
    // conflict.
    h.deliver(addr(2), alive("a", addr(2), 1'000'000, kPeerGeneration - 1));
    h.deliver(addr(9), alive("a", addr(9), 1'000'000, kPeerGeneration - 1));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 1u);
    EXPECT_EQ(h->stats().name_conflicts, 0u);
    EXPECT_TRUE(h.drain_outputs().empty());
    EXPECT_EQ(queued_id(h.core(), "a"), id);
}

TEST(AliveRuleTest, RestartFromAnotherAddressWaitsUntilTheOldEntryIsReaped) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    // A newer generation from another address is still a conflict while the old entry exists.
    h.deliver(addr(9), alive("a", addr(9), 0, 3000));
    EXPECT_EQ(h->stats().name_conflicts, 1u);
    EXPECT_EQ(member(h.core(), "a")->address, addr(2));

    // Once the old entry died and was reaped, the new life is a new member.
    h.deliver(addr(3), dead("a", "b", 1, kPeerGeneration));
    // After the Dead claim, 32 s of lan() time is enough for the entry to be removed, as the
    // ASSERT below checks.
    run_until(h, h.now() + secs(32));
    ASSERT_EQ(member(h.core(), "a"), nullptr);
    h.drain_outputs();
    // With no entry left, the same claim is simply an unknown member.
    h.deliver(addr(9), alive("a", addr(9), 0, 3000));
    const auto outputs = h.drain_outputs();
    const auto& joined = only_output<output::MemberJoined>(outputs);
    EXPECT_EQ(joined.info.address, addr(9));
    EXPECT_EQ(joined.info.generation, 3000u);
}

// The member is stored with generation 0, meaning unknown. A claim with equal incarnation at the
// same address, while the member is Alive or Suspect, fills in 7000 and changes nothing else.
// Every other row keeps 0. At addr(9) the equal claim is not newer, so no name conflict either.
TEST(AliveRuleTest, EqualClaimOnlyTeachesAMissingGeneration) {
    struct Case {
        const char* what;
        std::uint32_t inc;
        SocketAddress address;
        MemberState state;
        bool learns;
    };
    const Case cases[] = {
        {"equal incarnation, same address, alive", 3, addr(2), MemberState::Alive, true},
        {"equal incarnation, same address, suspect", 3, addr(2), MemberState::Suspect, true},
        {"older incarnation", 2, addr(2), MemberState::Alive, false},
        {"another address", 3, addr(9), MemberState::Alive, false},
        {"dead member", 3, addr(2), MemberState::Dead, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h;
        h.add_member("a", addr(2), 3, /*generation=*/0);
        if (c.state == MemberState::Suspect) h.deliver(addr(3), suspect("a", "b", 3, 0));
        if (c.state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 3, 0));
        ASSERT_EQ(member(h.core(), "a")->state, c.state);
        h.drain_outputs();
        const Nanos changed = member(h.core(), "a")->state_changed;
        const auto id = queued_id(h.core(), "a");
        h.advance(ms(10));

        h.deliver(addr(2), alive("a", c.address, c.inc, 7000));

        const Member* m = member(h.core(), "a");
        EXPECT_EQ(m->generation, c.learns ? 7000u : 0u);
        EXPECT_EQ(m->state, c.state);
        EXPECT_EQ(m->incarnation, 3u);
        // Learning a generation is silent: no state change time, no output and no new gossip.
        EXPECT_EQ(m->state_changed, changed);
        EXPECT_TRUE(h.drain_outputs().empty());
        EXPECT_EQ(queued_id(h.core(), "a"), id);
        EXPECT_EQ(h->stats().name_conflicts, 0u);
    }
}

TEST(AliveRuleTest, NewerIncarnationWithoutGenerationKeepsTheKnownGeneration) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    // Generation 0 in a newer claim is unknown. It never overwrites a known generation.
    h.deliver(addr(2), alive("a", addr(2), 2, 0));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 2u);
    EXPECT_EQ(member(h.core(), "a")->generation, kPeerGeneration);
}

// ---- Suspect -----------------------------------------------------------------

TEST(SuspectRuleTest, AliveMemberBecomesSuspectAndConfirmationsAreGossipedOnce) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    h.drain_outputs();
    h.advance(ms(10));

    // The suspected member stays counted as live, and "b" becomes the first confirmer.
    h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
    const Member* m = member(h.core(), "a");
    EXPECT_EQ(m->state, MemberState::Suspect);
    EXPECT_EQ(m->state_changed, h.now());
    EXPECT_EQ(h->stats().suspicions, 1u);
    EXPECT_EQ(h->table().live(), 1u);
    {
        const auto outputs = h.drain_outputs();
        const auto& s = only_output<output::MemberSuspect>(outputs);
        EXPECT_EQ(s.info, MemberInfo::of(*m));
    }
    ASSERT_TRUE(h->suspicions().contains(bytes_of("a")));
    EXPECT_EQ(h->suspicions().at(bytes_of("a")).confirmers(), std::vector<Bytes>{bytes_of("b")});
    auto q = queued_about(h.core(), "a");
    ASSERT_TRUE(q);
    const auto* gossiped = std::get_if<update::Suspect>(&q->second.update);
    ASSERT_NE(gossiped, nullptr);
    EXPECT_EQ(text(gossiped->from), "b");
    const auto first_id = q->first.second;

    // The same accuser again: nothing new to tell.
    h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
    EXPECT_EQ(queued_id(h.core(), "a"), first_id);
    // A new accuser confirms and is passed on.
    h.deliver(addr(4), suspect("a", "c", 1, kPeerGeneration));
    EXPECT_NE(queued_id(h.core(), "a"), first_id);
    EXPECT_EQ(h->suspicions().at(bytes_of("a")).confirmers(), (std::vector<Bytes>{bytes_of("b"), bytes_of("c")}));
    EXPECT_EQ(h->stats().suspicions, 1u);
    EXPECT_TRUE(h.drain_outputs().empty());
}

TEST(SuspectRuleTest, NewerSuspectOfASuspectMemberStartsAFreshSuspicionQuietly) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
    h.deliver(addr(4), suspect("a", "c", 1, kPeerGeneration));
    h.drain_outputs();
    const Nanos changed = member(h.core(), "a")->state_changed;
    h.advance(secs(1));
    const auto id = queued_id(h.core(), "a");

    // Incarnation 2 beats 1. The suspicion restarts with "c" as its only confirmer and now as its
    // start. state_changed keeps its old time because the state stays Suspect, and no output is
    // emitted.
    h.deliver(addr(4), suspect("a", "c", 2, kPeerGeneration));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 2u);
    EXPECT_EQ(member(h.core(), "a")->state_changed, changed);
    const Suspicion& s = h->suspicions().at(bytes_of("a"));
    EXPECT_EQ(s.confirmers(), std::vector<Bytes>{bytes_of("c")});
    EXPECT_EQ(s.start(), h.now());
    EXPECT_NE(queued_id(h.core(), "a"), id);
    EXPECT_EQ(h->stats().suspicions, 1u);
    EXPECT_TRUE(h.drain_outputs().empty());

    // An older one is ignored.
    const auto id2 = queued_id(h.core(), "a");
    // Incarnation 1 is now older than the member's 2, so the claim is dropped without a queue
    // change.
    h.deliver(addr(5), suspect("a", "d", 1, kPeerGeneration));
    EXPECT_EQ(member(h.core(), "a")->incarnation, 2u);
    EXPECT_EQ(queued_id(h.core(), "a"), id2);
}

TEST(SuspectRuleTest, ClaimsThatDoNotApplyAreDropped) {
    struct Case {
        const char* what;
        MemberState state;
        std::uint32_t inc;
        std::uint64_t gen;
        const char* name;
    };
    // Rows: an unknown name; incarnation 0 below the member's 1; a different, non-zero generation;
    // and Dead or Left members, even at a higher incarnation 9.
    const Case cases[] = {
        {"unknown member", MemberState::Alive, 1, kPeerGeneration, "zz"},
        {"older incarnation", MemberState::Alive, 0, kPeerGeneration, "a"},
        {"conflicting generation", MemberState::Alive, 1, kPeerGeneration + 1, "a"},
        {"dead member", MemberState::Dead, 9, kPeerGeneration, "a"},
        {"left member", MemberState::Left, 9, kPeerGeneration, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h;
        h.add_member("a", addr(2), 1, kPeerGeneration);
        if (c.state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 1, kPeerGeneration));
        if (c.state == MemberState::Left) h.deliver(addr(3), dead("a", "a", 1, kPeerGeneration));
        h.drain_outputs();
        const auto id = queued_id(h.core(), "a");
        h.deliver(addr(3), suspect(c.name, "b", c.inc, c.gen));
        EXPECT_EQ(member(h.core(), "a")->state, c.state);
        EXPECT_EQ(h->stats().suspicions, 0u);
        EXPECT_TRUE(h->suspicions().empty());
        EXPECT_TRUE(h.drain_outputs().empty());
        EXPECT_EQ(queued_id(h.core(), "a"), id);
        EXPECT_FALSE(queued_about(h.core(), "zz"));
    }
}

TEST(SuspectRuleTest, UnknownGenerationInTheClaimNeverConflicts) {
    CoreHarness h;
    h.add_member("a", addr(2), 1, kPeerGeneration);
    // Generation 0 in the claim is unknown, so only the equal incarnation 1 is compared.
    h.deliver(addr(3), suspect("a", "b", 1, 0));
    EXPECT_EQ(member(h.core(), "a")->state, MemberState::Suspect);
}

// ---- Dead --------------------------------------------------------------------

TEST(DeadRuleTest, DeadOrLeaveByTheFromField) {
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "leave" : "death");
        CoreHarness h;
        h.add_member("a", addr(2), 1, kPeerGeneration);
        h.deliver(addr(3), suspect("a", "b", 1, kPeerGeneration));
        h.drain_outputs();
        h.advance(ms(10));

        // Incarnation 2 beats 1. The accuser field alone chooses between Left ("a" accusing
        // itself) and Dead.
        h.deliver(addr(3), dead("a", leave ? "a" : "b", 2, kPeerGeneration));

        const Member* m = member(h.core(), "a");
        EXPECT_EQ(m->state, leave ? MemberState::Left : MemberState::Dead);
        EXPECT_EQ(m->incarnation, 2u);
        EXPECT_EQ(m->state_changed, h.now());
        // Both Dead and Left leave the live count and end the member's suspicion.
        EXPECT_EQ(h->table().live(), 0u);
        EXPECT_FALSE(h->suspicions().contains(bytes_of("a")));
        const auto outputs = h.drain_outputs();
        ASSERT_EQ(outputs.size(), 1u);
        if (leave) {
            ASSERT_TRUE(std::holds_alternative<output::MemberLeft>(outputs[0]));
            EXPECT_EQ(std::get<output::MemberLeft>(outputs[0]).info, MemberInfo::of(*m));
        } else {
            ASSERT_TRUE(std::holds_alternative<output::MemberDead>(outputs[0]));
            EXPECT_EQ(std::get<output::MemberDead>(outputs[0]).info, MemberInfo::of(*m));
        }
        const auto q = queued_about(h.core(), "a");
        ASSERT_TRUE(q);
        const auto* d = std::get_if<update::Dead>(&q->second.update);
        ASSERT_NE(d, nullptr);
        // The gossiped Dead keeps the accuser, so peers can draw the same leave-or-death
        // distinction.
        EXPECT_EQ(text(d->from), leave ? "a" : "b");
        EXPECT_EQ(d->incarnation, 2u);
        EXPECT_EQ(d->generation, kPeerGeneration);
        EXPECT_FALSE(q->second.only_live);
    }
}

TEST(DeadRuleTest, ClaimsThatDoNotApplyAreDropped) {
    struct Case {
        const char* what;
        MemberState state;
        const char* name;
        std::uint32_t inc;
        std::uint64_t gen;
    };
    // The same drops as for Suspect. A member already Dead or Left also ignores further Dead
    // claims, even at incarnation 5.
    const Case cases[] = {
        {"unknown member", MemberState::Alive, "zz", 1, kPeerGeneration},
        {"older incarnation", MemberState::Alive, "a", 0, kPeerGeneration},
        {"conflicting generation", MemberState::Alive, "a", 1, kPeerGeneration + 1},
        {"already dead", MemberState::Dead, "a", 5, kPeerGeneration},
        {"already left", MemberState::Left, "a", 5, kPeerGeneration},
    };
    for (const bool leave : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (leave ? " (leave)" : " (death)"));
            CoreHarness h;
            h.add_member("a", addr(2), 1, kPeerGeneration);
            if (c.state == MemberState::Dead) h.deliver(addr(3), dead("a", "b", 1, kPeerGeneration));
            if (c.state == MemberState::Left) h.deliver(addr(3), dead("a", "a", 1, kPeerGeneration));
            h.drain_outputs();
            const Member before = *member(h.core(), "a");
            const auto id = queued_id(h.core(), "a");
            h.advance(ms(10));
            // In the leave variant the claim names its own member as accuser. For "zz" that is
            // "zz" accusing itself.
            h.deliver(addr(3), dead(c.name, leave ? c.name : "b", c.inc, c.gen));
            // Record and state_changed both match the earlier snapshot, so the claim left no
            // trace, not even a new time.
            EXPECT_EQ(MemberInfo::of(*member(h.core(), "a")), MemberInfo::of(before));
            EXPECT_EQ(member(h.core(), "a")->state_changed, before.state_changed);
            EXPECT_TRUE(h.drain_outputs().empty());
            EXPECT_EQ(queued_id(h.core(), "a"), id);
            EXPECT_FALSE(queued_about(h.core(), "zz"));
        }
    }
}

TEST(DeadRuleTest, EqualIncarnationKillsAnAliveMember) {
    CoreHarness h;
    h.add_member("a", addr(2), 4, kPeerGeneration);
    // Unlike Alive, which needs a strictly newer incarnation, Dead wins at an equal one.
    // Generation 0 in the claim counts as unknown.
    h.deliver(addr(3), dead("a", "b", 4, 0));
    EXPECT_EQ(member(h.core(), "a")->state, MemberState::Dead);
}

}  // namespace
}  // namespace corvane::core::testing
