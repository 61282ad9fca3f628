// The background rejoin's choice of seeds, which the node and the simulator
// share: live addresses are left out and counted once each.
#include <gtest/gtest.h>

#include "core/rejoin_seeds.hpp"

namespace corvane::core {
namespace {

// Builds the IPv4 address 10.0.0.last, on port 7946 unless a port is given. Every case puts the
// local node at at(1), so at(1) in a seed list is this node's own address.
SocketAddress at(std::uint8_t last, std::uint16_t port = 7946) { return SocketAddress::v4({10, 0, 0, last}, port); }

// Sets only the name, address and state. Every other field keeps the value that Member's default
// construction gives it.
Member member(std::string_view name, SocketAddress address, MemberState state) {
    Member m;
    m.name = proto::Bytes(name.begin(), name.end());
    m.address = address;
    m.state = state;
    return m;
}

// One row of the table. `others` are the members put in the table beside the local node. `seeds`
// is the list handed in. `kept` is the expected result, in the expected order. In the rows,
// `alone` is true exactly when the distinct live addresses, the local one included, number one.
// "no live address at all" counts zero and expects false.
struct Case {
    const char* what;
    MemberState local_state;
    std::vector<std::tuple<const char*, SocketAddress, MemberState>> others;
    std::vector<SocketAddress> seeds;
    std::vector<SocketAddress> kept;
    bool alone;
};

TEST(RejoinSeeds, KeepsSeedsThatNoLiveMemberHoldsAndCountsLiveAddressesOnce) {
    const std::vector<Case> cases{
        {"only this node is live", MemberState::Alive, {}, {at(1), at(2)}, {at(2)}, true},
        {"a member sharing this node's address is still one place",
         MemberState::Alive,
         {{"twin", at(1), MemberState::Alive}},
         {at(1), at(2)},
         {at(2)},
         true},
        {"two members on one other address",
         MemberState::Alive,
         {{"b", at(2), MemberState::Alive}, {"c", at(2), MemberState::Suspect}},
         {at(2), at(3)},
         {at(3)},
         false},
        {"a dead member's address stays a seed",
         MemberState::Alive,
         {{"gone", at(2), MemberState::Dead}},
         {at(2)},
         {at(2)},
         true},
        {"suspect counts as live", MemberState::Alive, {{"b", at(2), MemberState::Suspect}}, {at(2)}, {}, false},
        {"every seed live keeps nothing",
         MemberState::Alive,
         {{"b", at(2), MemberState::Alive}},
         {at(1), at(2)},
         {},
         false},
        {"the same address on another port is another seed",
         MemberState::Alive,
         {},
         {at(1, 7947)},
         {at(1, 7947)},
         true},
        {"seed order is kept", MemberState::Alive, {}, {at(4), at(3), at(2)}, {at(4), at(3), at(2)}, true},
        {"no live address at all", MemberState::Dead, {}, {at(1)}, {at(1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The local member never enters the table. It is passed to choose_rejoin_seeds on its own,
        // and its state changes from row to row.
        const Member local = member("local", at(1), c.local_state);
        // A new table for each row, so members from one case never reach the next.
        MemberTable table(NameHasher(NameHasher::Key{}));
        for (const auto& [name, address, state] : c.others) {
            // New members enter Alive; the state comes after.
            Member& m = table.insert(member(name, address, MemberState::Alive));
            // Only rows that want Suspect or Dead call set_state. Alive members keep the state
            // they were inserted with.
            if (state != MemberState::Alive) table.set_state(m, state, 0, 0);
        }
        // Take "two members on one other address": the live addresses are at(1) (local) and at(2),
        // held by b and c. Seed at(2) is live and dropped, at(3) is kept. Two distinct addresses,
        // so alone is false.
        const RejoinSeeds choice = choose_rejoin_seeds(local, table, c.seeds);
        EXPECT_EQ(choice.kept, c.kept);
        EXPECT_EQ(choice.alone, c.alone);
    }
}

}  // namespace
}  // namespace corvane::core
