#pragma once

// Reads of a running node for Python: what the node last published, never
// a request to its actor. Each needs the interpreter lock and gives the
// Python value, or empty with a Python exception set.

#include <memory>
#include <string_view>

#include "net/handle.hpp"
#include "py/events/stream.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// The live members as MemberTuples, the local member first when live.
Ref members_list(const net::NodeHandle& node);
// The member with exactly this name, in any state, or None.
Ref member_named(const net::NodeHandle& node, std::string_view name);
Ref local_member(const net::NodeHandle& node);
// "host:port" of the bound sockets (IPv6 in brackets).
Ref local_addr_text(const net::NodeHandle& node);
// The counters by name, "local_health" first.
Ref stats_dict(const net::NodeHandle& node);
// 8 lowercase hex digits per installed key, the key in use first.
Ref key_id_texts(const net::NodeHandle& node);
Ref closed_flag(const net::NodeHandle& node);
// A new subscription, seeing what is published from now on.
std::shared_ptr<EventStream> new_event_stream(net::NodeHandle& node);

}  // namespace corvane::py
