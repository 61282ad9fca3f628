// The background rejoin's choice of seeds: a rule over the member table,
// kept free of sockets and clocks so that the node and the in-memory
// simulator run the same rule.
#pragma once

#include <span>
#include <vector>

#include "core/member.hpp"
#include "core/member_table.hpp"

namespace corvane::core {

struct RejoinSeeds {
    // The seeds, in their order, whose address no live member holds.
    std::vector<SocketAddress> kept;
    // Exactly one live address: normally this node's own, so it has lost
    // its cluster and the rejoin is how it finds it again.
    bool alone = false;
};

// A push-pull with a seed that is already a live member teaches nothing the
// gossip does not, so only the other seeds are kept. Live addresses are
// counted once each: members that share an address are one place to reach.
RejoinSeeds choose_rejoin_seeds(const Member& local, const MemberTable& table, std::span<const SocketAddress> seeds);

}  // namespace corvane::core
