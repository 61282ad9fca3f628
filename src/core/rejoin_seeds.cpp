// The background rejoin's choice of seeds, by the live members' addresses.
#include "core/rejoin_seeds.hpp"

namespace corvane::core {

RejoinSeeds choose_rejoin_seeds(const Member& local, const MemberTable& table, std::span<const SocketAddress> seeds) {
    // One walk per seed and one for the count, without collecting every
    // live address: the table can hold many thousands of members.
    const auto live_at = [&](const SocketAddress& a) {
        if (is_live(local.state) && local.address == a) return true;
        for (const auto& [name, member] : table.members())
            if (is_live(member.state) && member.address == a) return true;
        return false;
    };
    RejoinSeeds choice;
    for (const auto& seed : seeds)
        if (!live_at(seed)) choice.kept.push_back(seed);

    const SocketAddress* first = is_live(local.state) ? &local.address : nullptr;
    bool second = false;
    for (const auto& [name, member] : table.members()) {
        if (!is_live(member.state)) continue;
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

}  // namespace corvane::core
