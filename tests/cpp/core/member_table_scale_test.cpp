// The member table's indexes over many blocks of its name order: picks by
// state and rank, reaping by time and the probe order.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/member_table.hpp"
#include "core/rng.hpp"
#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::bytes_of;

// State-change times in the fixture are whole seconds (i % 50 seconds), so the reap test can
// compare them against round 30 and 60 second marks.
constexpr Nanos kSecond = kNanosPerSecond;

// Names in no particular order, some prefixes of others, so the blocks of
// the name order split in many places.
std::string name_of(std::size_t i) { return std::to_string((i * 7919) % 3001) + (i % 3 ? "x" : ""); }

Member member(const std::string& name, std::uint8_t host) {
    Member m;
    m.name = bytes_of(name);
    m.address = addr(host);
    m.incarnation = 1;
    return m;
}

// Because 31 leaves remainder 1 when divided by 5, the index works out to i % 5: 0 and 1 give
// Alive, 2 Suspect, 3 Dead and 4 Left. For example, i = 7 gives 217 % 5 = 2, which is Suspect.
MemberState state_for(std::size_t i) {
    static constexpr MemberState kStates[] = {MemberState::Alive, MemberState::Alive, MemberState::Suspect,
                                              MemberState::Dead, MemberState::Left};
    return kStates[(i * 31) % 5];
}

// What every pick must agree with: the members in name order, filtered.
std::vector<std::string> walk(const MemberTable& t, StateSet states) {
    std::vector<std::string> out;
    for (const auto& [name, m] : t.members())
        if (states & state_bit(m.state)) out.emplace_back(testing::text(name));
    return out;
}

class ManyMembers : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < kCount; ++i) {
            // Hosts 2 to 201 repeat every 200 members, so each address is shared by many names.
            // Each non-Alive member gets incarnation 2 and a change time of i % 50 seconds, from 0
            // to 49 s.
            Member& m = t.insert(member(name_of(i), static_cast<std::uint8_t>(2 + i % 200)));
            if (state_for(i) != MemberState::Alive) t.set_state(m, state_for(i), 2, kSecond * (i % 50));
        }
    }

    // 2,500 members are enough to spread the name order over many blocks, so picks and ranks have
    // to cross block boundaries.
    static constexpr std::size_t kCount = 2'500;
    MemberTable t{testing::name_hasher()};
};

// Each stored member matches one of the states in the 0x0f mask, so the walk's length must equal
// size(), and members() must already come out sorted.
TEST_F(ManyMembers, NameOrderIsSortedAndCountsAgree) {
    std::vector<std::string> names = walk(t, 0x0f);
    ASSERT_EQ(names.size(), t.size());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    EXPECT_EQ(t.count(kLiveStates), t.live());
}

// Removing only non-live members follows the table's rule that only Dead and Left members are
// removed. Stepping by 4 over an i % 5 cycle reaches every state.
TEST_F(ManyMembers, PicksAndRanksMatchTheFilteredWalk) {
    // Removing some members first leaves blocks of every fill.
    for (std::size_t i = 0; i < kCount; i += 4)
        if (!is_live(state_for(i))) t.remove(bytes_of(name_of(i)));
    for (const StateSet states : {kAliveOnly, kLiveStates, kDeadOnly}) {
        const auto names = walk(t, states);
        ASSERT_EQ(t.count(states), names.size());
        // Every 37th position is checked, which keeps the loop short while still landing in many
        // blocks. nth and rank must invert each other there.
        for (std::size_t k = 0; k < names.size(); k += 37) {
            EXPECT_EQ(testing::text(t.nth(states, k).name), names[k]);
            EXPECT_EQ(t.rank(states, bytes_of(names[k])), k);
        }
        // A name between members ranks after every smaller one.
        const auto between = names[names.size() / 2] + "~";
        // A name that is not in the table ranks by how many filtered members order before it. Here
        // that is expected to be the middle index plus one.
        EXPECT_EQ(t.rank(states, bytes_of(between)), names.size() / 2 + 1);
        std::vector<std::string> all;
        // all_in must give the same filtered members, in name order, as the walk.
        for (const Member* m : t.all_in(states)) all.emplace_back(testing::text(m->name));
        EXPECT_EQ(all, names);
    }
}

// choose stands in for a shuffle of the candidates' list, which the core
// never makes: its picks and its draws must be the shuffle's, wherever the
// excepted members sit and whether it searches or walks the members.
TEST_F(ManyMembers, ChooseDrawsWhatAShuffleOfTheCandidatesDraws) {
    // A request for every bit set is larger than any candidate count. The shuffle side then keeps
    // only as many names as choose_front returns.
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    // Each predicate marks positions of the filtered list, by index i out of n, as excepted. They
    // put the excepted members at the front, the back, the middle, spread evenly, in one run, or
    // everywhere.
    const auto none = [](std::size_t, std::size_t) { return false; };
    const auto first = [](std::size_t i, std::size_t) { return i == 0; };
    const auto last = [](std::size_t i, std::size_t n) { return i + 1 == n; };
    const auto middle = [](std::size_t i, std::size_t n) { return i == n / 2; };
    const auto every_third = [](std::size_t i, std::size_t) { return i % 3 == 1; };
    const auto leading_run = [](std::size_t i, std::size_t) { return i < 40; };
    const auto all_of_them = [](std::size_t, std::size_t) { return true; };
    struct Case {
        StateSet states;
        std::uint64_t k;
        bool (*excepted)(std::size_t i, std::size_t n);
    };
    const std::vector<Case> cases = {
        {kAliveOnly, 3, middle},
        {kAliveOnly, 3, first},
        {kAliveOnly, 5, last},
        {kAliveOnly, kAll, middle},
        {kAliveOnly, 0, middle},
        {kLiveStates, 1, none},
        {kDeadOnly, 1, none},
        {kDeadOnly, 2, all_of_them},
        {kLiveStates | kDeadOnly, 4, every_third},
        {kLiveStates | kDeadOnly, kAll, every_third},
        {kLiveStates | kDeadOnly, 200, leading_run},
        {kLiveStates | kDeadOnly, 30, leading_run},
        {kLiveStates, 1'000, last},
    };
    // Each case gets a fresh seed. Both generators in a case start from that same seed.
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        const std::vector<const Member*> in_states = t.all_in(c.states);
        std::vector<const Member*> except;
        std::vector<std::string> candidates;
        for (std::size_t i = 0; i < in_states.size(); ++i) {
            if (c.excepted(i, in_states.size()))
                except.push_back(in_states[i]);
            else
                candidates.emplace_back(testing::text(in_states[i]->name));
        }
        // One generator shuffles the plain candidate list and the other drives the table's choose.
        // Equal starting states make their outputs directly comparable.
        Rng shuffled = Rng::from_seed(seed);
        Rng drawn = Rng::from_seed(seed++);
        const std::size_t k = shuffled.choose_front(std::span(candidates), c.k);
        // choose_front puts the chosen names at the front and returns how many it chose, so only
        // that prefix is the expected answer.
        candidates.resize(k);
        std::vector<std::string> chosen;
        for (const Member* m : t.choose(c.states, c.k, drawn, except)) chosen.emplace_back(testing::text(m->name));
        EXPECT_EQ(chosen, candidates) << "case " << seed - 1;
        // Equal next draws show that choose used exactly as much randomness as the shuffle did,
        // not just that it picked the same members.
        EXPECT_EQ(shuffled.next_u64(), drawn.next_u64()) << "case " << seed - 1;
    }
}

TEST_F(ManyMembers, ReapTakesExactlyTheLongDeadAndNotTheRevived) {
    Member* revived = nullptr;
    // The first Dead member with i % 50 == 3 is i = 3, whose change time is 3 s. Without the
    // revival it would be reaped.
    for (std::size_t i = 0; i < kCount && !revived; ++i)
        if (state_for(i) == MemberState::Dead && i % 50 == 3) revived = t.find(bytes_of(name_of(i)));
    ASSERT_NE(revived, nullptr);
    // Reviving moves the change time to 1 s, which is still old. Only its live state can keep it
    // out of the reap.
    t.set_state(*revived, MemberState::Alive, 3, kSecond);

    // Non-live members survive only while now − changed < 30 s, that is, with a change time of 31
    // to 49 s. A change at 30 s gives exactly 30, which is not under the limit, so that member is
    // reaped.
    const Nanos now = 60 * kSecond;
    const Nanos after = 30 * kSecond;
    std::vector<std::string> expected;
    for (const auto& [name, m] : t.members())
        if (!is_live(m.state) && now - m.state_changed < after) expected.emplace_back(testing::text(name));
    for (const auto& n : walk(t, kLiveStates)) expected.push_back(n);
    std::sort(expected.begin(), expected.end());

    t.reap(now, after);
    std::vector<std::string> left = walk(t, 0x0f);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_NE(t.find(revived->name), nullptr);
}

TEST_F(ManyMembers, ProbeRoundVisitsEveryLiveMemberOnceThenStartsAgain) {
    Rng rng = Rng::from_seed(3);
    const std::size_t live = t.live();
    std::vector<std::string> seen;
    // Exactly as many picks as there are live members must cover the round. Sorting and then
    // looking for adjacent equal names checks that no name repeats.
    for (std::size_t i = 0; i < live; ++i) seen.emplace_back(testing::text(t.next_probe_target(rng)->name));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, walk(t, kLiveStates));
    // Once the round is used up, the next call starts another round rather than returning null.
    EXPECT_NE(t.next_probe_target(rng), nullptr);
}

TEST(MemberTableProbeTest, RemovedNameThatComesBackIsProbedOnceInTheRound) {
    MemberTable t{testing::name_hasher()};
    Rng rng = Rng::from_seed(5);
    for (const char* n : {"a", "b", "c", "d"}) t.insert(member(n, 2));
    // The first pick builds a round of the four names and uses one of them.
    ASSERT_NE(t.next_probe_target(rng), nullptr);  // builds the round
    Member* c = t.find(bytes_of("c"));
    // c has to be Dead before it may be removed. It is then inserted again under the same name at
    // another host.
    t.set_state(*c, MemberState::Dead, 2, kSecond);
    t.remove(bytes_of("c"));
    t.insert(member("c", 3));
    std::vector<std::string> rest;
    while (const Member* m = t.next_probe_target(rng)) {
        rest.emplace_back(testing::text(m->name));
        // Three more picks finish the four-name round. Stopping there keeps a new round's repeats
        // out of the count.
        if (rest.size() == 3) break;
    }
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "c"), 1);
}

}  // namespace
}  // namespace corvane::core
