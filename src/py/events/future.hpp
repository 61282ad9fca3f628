#pragma once

// The future every EventSub.next() returns: an asyncio.Future whose event
// stays the subscription's until code reads it from the future. Its
// cancel() puts an event still on its way back at once, before the
// canceller's code goes on; when the task awaiting it is cancelled in the
// very step its event arrived (a time limit that fires then, say), the
// await puts the event back as the cancellation reaches the task's code,
// unless other code read it first; and a future freed unread gives its
// event back. So a reader who reads again after giving up gets that event
// first. A future whose event went back reads as cancelled.

#include <memory>

#include "py/events/claim.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// {"loop": loop}, to make futures of `loop` with. Empty with the Python
// error set on failure. Needs the interpreter lock.
Ref loop_kwargs(PyObject* loop) noexcept;

// A new pending future of the loop that `make_kwargs` ({"loop": loop})
// names. Empty with the Python error set on failure. Needs the interpreter
// lock.
Ref new_event_future(PyObject* make_kwargs) noexcept;

// Ties `future` to the read whose event `claim` holds, for as long as the
// future lives. False with the Python error set on failure. Needs the
// interpreter lock.
bool tie_to_read(PyObject* future, std::shared_ptr<EventClaim> claim) noexcept;

}  // namespace corvane::py
