#pragma once

// The MemberTuple (name, address, state, incarnation, meta, generation):
// the one shape in which members(), member(), local() and events hand a
// member to Python. All need the interpreter lock; a failure gives empty
// with the Python exception set.

#include <optional>
#include <vector>

#include "core/member.hpp"
#include "proto/address.hpp"
#include "proto/bytes.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// The Python values of one member's record that never change once made,
// so members() can keep them while the list they came from stays
// published.
struct MemberValues {
    Ref name, address, incarnation, generation;
    std::vector<Ref> meta;  // (key, value) tuples, in their encoded order
    long state = 0;
};

std::optional<MemberValues> member_values(const core::MemberInfo& info);

// A new tuple and a new metadata list on every call, since a caller may
// change the list it got.
Ref member_tuple(const MemberValues& values);
Ref member_tuple(const core::MemberInfo& info);

// The (key, value) tuples of encoded metadata in their encoded order;
// malformed bytes read as none.
Ref meta_list(proto::ByteView encoded);

// "host:port" as member addresses show it (IPv6 in brackets).
Ref address_text(const proto::SocketAddress& address);

}  // namespace corvane::py
