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
    // One walk per seed and one for the count, without collecting every
    // live address: the table can hold many thousands of members.
    const auto live_at = [&](const core::SocketAddress& a) {
        if (core::is_live(local.state) && local.address == a) return true;
        for (const auto& [name, member] : table.members())
            if (core::is_live(member.state) && member.address == a) return true;
        return false;
    };
    RejoinSeeds choice;
    for (const auto& seed : seeds)
        if (!live_at(seed)) choice.kept.push_back(seed);

    const core::SocketAddress* first = core::is_live(local.state) ? &local.address : nullptr;
    bool second = false;
    for (const auto& [name, member] : table.members()) {
        if (!core::is_live(member.state)) continue;
        if (!first)
            first = &member.address;
        else if (member.address != *first) {
            second = true;
            break;
        }
    }
    choice.alone = first && !second;
    return choice;
}

}  // namespace corvane::net
