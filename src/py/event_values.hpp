#pragma once

// The shapes in which members and events reach Python: the MemberTuple
// (name, address, state, incarnation, meta, generation) and the EventTuple
// (kind, member, previous meta, other address, lost count). The views are
// built without the interpreter; the tuples need its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/events.hpp"
#include "py/ref.hpp"
#include "py/values.hpp"

namespace corvane::py {

using MetaPairs = std::vector<std::pair<std::string, std::string>>;

struct EventView {
    std::string_view kind;
    std::optional<MemberView> member;
    std::optional<MetaPairs> previous;
    std::optional<std::string> other;
    std::optional<std::uint64_t> lost;
};

// Cannot fail; consumes the event.
EventView event_to_python(net::Event event);

// Empty with a Python exception set when an object cannot be made.
Ref meta_list(const MetaPairs& pairs);
// "host:port" as member addresses show it (IPv6 in brackets).
Ref address_text(const proto::SocketAddress& address);
Ref member_tuple(const MemberView& view);
// The same tuple straight from the node's record, with no intermediate
// copy: for lists of many members.
Ref member_tuple(const core::MemberInfo& info);
Ref event_tuple(const EventView& view);
// The same tuple straight from the event, with no intermediate copy.
Ref event_tuple(const net::Event& event);

}  // namespace corvane::py
