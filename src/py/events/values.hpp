#pragma once

// The EventTuple (kind, member, previous meta, other address, lost count)
// in which events reach Python; its member is a MemberTuple. Needs the
// interpreter lock.

#include "net/events.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Straight from the event, with no intermediate copy. Empty with a Python
// exception set when an object cannot be made.
Ref event_tuple(const net::Event& event);

}  // namespace corvane::py
