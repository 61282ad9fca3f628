// The member table's bookkeeping (live count, address index, names waiting
// for the probe order), the gossip-target rule and the published list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "index_test_access.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::bytes_of;
using testing::CoreHarness;

// Two distinct times make it visible whether set_state moved state_changed.
constexpr Nanos kT0 = 1'000;
constexpr Nanos kT1 = 9'000;

// Every member built here starts Alive at incarnation 1. Tests that need another state override
// the state afterwards.
Member member(std::string_view name, const SocketAddress& address, Nanos changed = kT0) {
    Member m;
    m.name = bytes_of(name);
    m.address = address;
    m.incarnation = 1;
    m.state = MemberState::Alive;
    m.state_changed = changed;
    return m;
}

TEST(MemberTableTest, InsertCountsTheMemberEverywhere) {
    MemberTable t(testing::name_hasher());
    t.insert(member("a", addr(2)));
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.live(), 1u);
    EXPECT_TRUE(t.has_address(addr(2)));
    EXPECT_EQ(t.address_count(addr(2)), 1u);
    EXPECT_EQ(t.new_names(), std::vector<Bytes>{bytes_of("a")});
    ASSERT_NE(t.find(bytes_of("a")), nullptr);
    EXPECT_EQ(t.find(bytes_of("b")), nullptr);
}

// live_delta is the expected change in live(). new_name says whether the transition queues the
// name in new_names(). changed says whether state_changed moves to the new time.
struct Transition {
    MemberState from;
    MemberState to;
    int live_delta;
    bool new_name;
    bool changed;
};

class SetStateTest : public ::testing::TestWithParam<Transition> {};

TEST_P(SetStateTest, KeepsLiveCountNewNamesAndChangeTime) {
    const Transition& c = GetParam();
    MemberTable t(testing::name_hasher());
    Member& m = t.insert(member("m", addr(2)));
    // The starting state is set at kT0, and the queued names are then cleared. That way only the
    // transition under test can add to new_names().
    if (c.from != MemberState::Alive) t.set_state(m, c.from, 1, kT0);
    t.clear_new_names();
    const auto live_before = static_cast<int>(t.live());

    Member& out = t.set_state(m, c.to, 7, kT1);

    EXPECT_EQ(&out, t.find(bytes_of("m")));
    EXPECT_EQ(out.state, c.to);
    // The incarnation is updated on every transition, including ones that keep the same state.
    EXPECT_EQ(out.incarnation, 7u);
    EXPECT_EQ(static_cast<int>(t.live()), live_before + c.live_delta);
    EXPECT_EQ(t.new_names().size(), c.new_name ? 1u : 0u);
    // A transition to the same state (Alive to Alive, Dead to Dead) keeps the old change time. Any
    // real change, even Dead to Left, takes the new time.
    EXPECT_EQ(out.state_changed, c.changed ? kT1 : kT0);
    // Whatever the state, the address stays counted until removal.
    EXPECT_EQ(t.address_count(addr(2)), 1u);
}

std::string state_name(MemberState s) {
    switch (s) {
        case MemberState::Alive:
            return "Alive";
        case MemberState::Suspect:
            return "Suspect";
        case MemberState::Dead:
            return "Dead";
        case MemberState::Left:
            return "Left";
    }
    // This is reached only by a value outside the four named states.
    return "?";
}

std::string transition_name(const ::testing::TestParamInfo<Transition>& info) {
    return state_name(info.param.from) + "To" + state_name(info.param.to);
}

using S = MemberState;
// Only moves between the live states (Alive, Suspect) and the non-live ones (Dead, Left) change
// live() by one. Only moves from non-live to live queue the name again.
INSTANTIATE_TEST_SUITE_P(
    Transitions, SetStateTest,
    ::testing::Values(Transition{S::Alive, S::Alive, 0, false, false}, Transition{S::Alive, S::Suspect, 0, false, true},
                      Transition{S::Suspect, S::Alive, 0, false, true}, Transition{S::Alive, S::Dead, -1, false, true},
                      Transition{S::Suspect, S::Dead, -1, false, true}, Transition{S::Alive, S::Left, -1, false, true},
                      Transition{S::Dead, S::Alive, +1, true, true}, Transition{S::Left, S::Alive, +1, true, true},
                      Transition{S::Dead, S::Suspect, +1, true, true}, Transition{S::Dead, S::Left, 0, false, true},
                      Transition{S::Left, S::Dead, 0, false, true}, Transition{S::Dead, S::Dead, 0, false, false}),
    transition_name);

TEST(MemberTableTest, MembersSharingAnAddressTakeOnePlaceInTheAddressIndex) {
    // Anyone may announce many names at one address; in one probe run each,
    // every new one would walk all the others. Removals from the front, the
    // middle and the end of the shared list, and names coming back, keep the
    // count and the lookups right.
    MemberTable t(testing::name_hasher());
    constexpr std::size_t kShared = 2'000;
    const auto name = [](std::size_t i) { return "n" + std::to_string(i); };
    for (std::size_t i = 0; i < kShared; ++i) t.insert(member(name(i), addr(2), kT0));
    t.insert(member("other", addr(3)));
    EXPECT_EQ(t.address_count(addr(2)), kShared);
    // However many names share addr(2), that address holds at most one probe place in the address
    // index.
    EXPECT_LE(MemberTableTestAccess::longest_address_probe(t), 1u);

    std::size_t left = kShared;
    // A member is marked Dead before removal, because only Dead and Left members are removed. The
    // count and the presence flag are checked after every single drop.
    const auto drop = [&](std::size_t i) {
        Member* m = t.find(bytes_of(name(i)));
        ASSERT_NE(m, nullptr) << i;
        t.set_state(*m, MemberState::Dead, 2, kT1);
        t.remove(bytes_of(name(i)));
        --left;
        ASSERT_EQ(t.address_count(addr(2)), left) << i;
        ASSERT_EQ(t.has_address(addr(2)), left > 0) << i;
    };
    // The first member indexed, one linked after it, the last linked, and
    // then every other one.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, kShared - 1}) drop(i);
    // The even indexes 2 to 1998 are 999 names. Together with the three earlier drops, this leaves
    // the 998 odd names 3 to 1997 at addr(2).
    for (std::size_t i = 2; i < kShared - 1; i += 2) drop(i);
    // A name that comes back at another address moves between the lists.
    t.insert(member(name(0), addr(3)));
    // n0 had been removed, so inserting it at addr(3) only adds to that address. n3 was still at
    // addr(2), so it moves. addr(3) now holds other, n0 and n3.
    t.insert(member(name(3), addr(3)));
    --left;
    EXPECT_EQ(t.address_count(addr(2)), left);
    EXPECT_EQ(t.address_count(addr(3)), 3u);
    // The odd names 5 to 1997 are the 997 left at addr(2), so this loop empties that address.
    for (std::size_t i = 5; i < kShared - 1; i += 2) drop(i);
    EXPECT_EQ(left, 0u);
    EXPECT_FALSE(t.has_address(addr(2)));
    EXPECT_EQ(t.address_count(addr(3)), 3u);
    EXPECT_TRUE(t.has_address(addr(3)));
}

TEST(MemberTableTest, NewNamesKeepRepeats) {
    MemberTable t(testing::name_hasher());
    Member& m = t.insert(member("m", addr(2)));
    t.set_state(m, MemberState::Dead, 2, kT0);
    t.set_state(m, MemberState::Alive, 3, kT1);
    // Insert queues "m" once and the revival from Dead queues it again. The move to Dead adds
    // nothing.
    EXPECT_EQ(t.new_names(), (std::vector<Bytes>{bytes_of("m"), bytes_of("m")}));
}

TEST(MemberTableTest, SharedAddressStaysIndexedUntilItsLastMemberGoes) {
    MemberTable t(testing::name_hasher());
    Member& a = t.insert(member("a", addr(2)));
    Member& b = t.insert(member("b", addr(2)));
    t.insert(member("c", addr(3)));
    EXPECT_EQ(t.address_count(addr(2)), 2u);

    // Only Dead and Left members are ever removed.
    t.set_state(a, MemberState::Dead, 1, kT1);
    t.set_state(b, MemberState::Left, 1, kT1);
    // Only c is still live, because a and b have gone non-live. Removing them afterwards must not
    // change live() again.
    EXPECT_EQ(t.live(), 1u);

    t.remove(bytes_of("a"));
    EXPECT_EQ(t.address_count(addr(2)), 1u);
    EXPECT_TRUE(t.has_address(addr(2)));
    EXPECT_EQ(t.live(), 1u);

    t.remove(bytes_of("b"));
    EXPECT_EQ(t.address_count(addr(2)), 0u);
    EXPECT_FALSE(t.has_address(addr(2)));
    EXPECT_TRUE(t.has_address(addr(3)));
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.live(), 1u);
}

TEST(MemberTableTest, MembersAreOrderedByNameBytes) {
    MemberTable t(testing::name_hasher());
    for (const char* n : {"b", "ab", "a", "B", "\xc3\xa9", "z"}) t.insert(member(n, addr(2)));
    std::vector<std::string> names;
    for (const auto& [name, m] : t.members()) names.emplace_back(testing::text(name));
    // Bytes compare unsigned. 'B' comes before lowercase letters, "a" comes before its extension
    // "ab", and a name starting with byte 0xc3 comes after 'z'.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "z", "\xc3\xa9"}));
}

struct TargetCase {
    const char* label;
    MemberState state;
    Nanos changed;
    Nanos now;
    bool target;
};

class GossipTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(GossipTargetTest, FollowsStateAndTimeSinceDeath) {
    const TargetCase& c = GetParam();
    Member m = member("m", addr(2), c.changed);
    m.state = c.state;
    // With a 30 s window, Alive and Suspect members are always targets. Dead members are targets
    // only while now − changed is under 30 s, and Left members are not targets even at once. For
    // example, a change at 100 checked at 100 + 30 s − 1 is still a target, but at 100 + 30 s it
    // is not.
    EXPECT_EQ(is_gossip_target(m, c.now, Duration::from_secs(30)), c.target);
}

constexpr Nanos kThirty = 30 * kNanosPerSecond;
INSTANTIATE_TEST_SUITE_P(Cases, GossipTargetTest,
                         ::testing::Values(TargetCase{"AliveLongAfter", S::Alive, 0, 10 * kThirty, true},
                                           TargetCase{"SuspectLongAfter", S::Suspect, 0, 10 * kThirty, true},
                                           TargetCase{"DeadJustBeforeTheEnd", S::Dead, 100, 100 + kThirty - 1, true},
                                           TargetCase{"DeadAtTheEnd", S::Dead, 100, 100 + kThirty, false},
                                           TargetCase{"DeadChangedAfterNow", S::Dead, 500, 100, true},
                                           TargetCase{"LeftAtOnce", S::Left, 100, 100, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MemberTableTest, ZeroGossipToTheDeadDropsDeadMembersAtOnce) {
    Member m = member("m", addr(2), 100);
    m.state = MemberState::Dead;
    // With a zero window, an elapsed time of 0 is not under the limit, so a Dead member stops
    // being a target immediately.
    EXPECT_FALSE(is_gossip_target(m, 100, Duration{}));
}

TEST(MemberInfosTest, OnlyTheLocalMemberAtStart) {
    CoreHarness h;
    const auto infos = h->member_infos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].name, bytes_of("local"));
    EXPECT_EQ(infos[0].address, addr(1));
    EXPECT_EQ(infos[0].generation, testing::kLocalGeneration);
    EXPECT_EQ(infos[0].incarnation, 0u);
    EXPECT_EQ(infos[0].state, MemberState::Alive);
}

TEST(MemberInfosTest, LocalFirstThenMembersByNameInEveryState) {
    // Both insertion orders must give the same list. This shows the output is ordered by name, not
    // by arrival.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        CoreHarness h;
        if (reversed) {
            h.add_member("b", addr(3), 4, 3000);
            h.add_member("ab", addr(2), 2, 2000);
        } else {
            h.add_member("ab", addr(2), 2, 2000);
            h.add_member("b", addr(3), 4, 3000);
        }
        const Bytes victim = bytes_of("b");
        const Bytes from = bytes_of("ab");
        // ab reports b Dead at b's incarnation 4.
        h.deliver(addr(2), proto::Message{proto::Dead{4, victim, from, 3000}});

        const auto infos = h->member_infos();
        ASSERT_EQ(infos.size(), 3u);
        // The local member comes first even though "local" sorts after both "ab" and "b".
        EXPECT_EQ(infos[0].name, bytes_of("local"));
        EXPECT_EQ(infos[1], (MemberInfo{bytes_of("ab"), {}, addr(2), 2000, 2, MemberState::Alive}));
        EXPECT_EQ(infos[2], (MemberInfo{bytes_of("b"), {}, addr(3), 3000, 4, MemberState::Dead}));
        // The list still shows b, in the Dead state, and its address stays counted. The table's
        // live count covers only ab.
        EXPECT_EQ(h->table().live(), 1u);
        EXPECT_EQ(h->table().address_count(addr(3)), 1u);
    }
}

}  // namespace
}  // namespace corvane::core
