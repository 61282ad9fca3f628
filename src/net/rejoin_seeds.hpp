// The background rejoin's choice of seeds, kept free of sockets and clocks
// so that the node and the in-memory simulator run the same rule.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "core/member.hpp"
#include "core/member_table.hpp"

namespace corvane::net {

struct RejoinSeeds {
    // The seeds, in their order, whose address no live member holds.
    std::vector<core::SocketAddress> kept;
    // Exactly one live address: normally this node's own, so it has lost
    // its cluster and the rejoin is how it finds it again.
    bool alone = false;
};

// A push-pull with a seed that is already a live member teaches nothing the
// gossip does not, so only the other seeds are kept. Live addresses are
// counted once each: members that share an address are one place to reach.
inline RejoinSeeds choose_rejoin_seeds(const core::Member& local, const core::MemberTable& table,
                                       std::span<const core::SocketAddress> seeds) {
    std::vector<core::SocketAddress> live;
    const auto add_live = [&live](const core::Member& m) {
        if (core::is_live(m.state) && std::find(live.begin(), live.end(), m.address) == live.end())
            live.push_back(m.address);
    };
    add_live(local);
    for (const auto& [name, member] : table.members()) add_live(member);

    RejoinSeeds choice;
    for (const auto& seed : seeds)
        if (std::find(live.begin(), live.end(), seed) == live.end()) choice.kept.push_back(seed);
    choice.alone = live.size() == 1;
    return choice;
}

}  // namespace corvane::net
