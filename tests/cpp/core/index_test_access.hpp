// What nothing public shows of the core's hash indexes: how many entries
// they hold and how long their probe runs are.
#pragma once

#include <cstddef>

#include "core/broadcast_queue.hpp"
#include "core/member_table.hpp"

namespace corvane::core {

struct BroadcastQueueTestAccess {
    // The name index holds exactly the queued entries (a leak there only
    // slows lookups down).
    static std::size_t indexed(const BroadcastQueue& q) noexcept { return q.by_name_.size(); }
    static std::size_t longest_name_probe(const BroadcastQueue& q) noexcept { return q.by_name_.longest_probe(); }
};

struct MemberTableTestAccess {
    static std::size_t longest_name_probe(const MemberTable& t) noexcept { return t.by_name_.longest_probe(); }
    static std::size_t longest_address_probe(const MemberTable& t) noexcept { return t.by_address_.longest_probe(); }
};

}  // namespace corvane::core
