#pragma once

// The futures of reads whose event was queued when EventSub.next() was
// called: such a read needs no trip through the runtime, yet its future is
// pending at return, as every awaitable method's is, and can still be
// cancelled to leave the event where it came from.

#include <memory>

#include "py/events/claim.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// A new future of `loop`, the running loop of the calling thread, for the
// event `claim` holds, whose Python value is `value`. It takes the value at
// the loop's next step, or at once when a coroutine awaits it directly
// (which then goes on without waiting for that step); from then on the
// claim holds the event for it as for any read. When the future does not
// take the value (cancelled, completed by someone else first, or its loop
// closed before its next step) the claim gives the event back. Several
// futures of one loop step are completed in the order they were made.
// Empty with the Python exception set on failure, the event given back as
// well. Needs the interpreter lock.
Ref ready_event_future(PyObject* loop, PyObject* value, std::shared_ptr<EventClaim> claim) noexcept;

// For the future's own await: a future still waiting for its loop's next
// step takes its value now, as read by the await, which hands it to the
// awaiting code at its first step. False for any other future.
bool take_ready_value_now(PyObject* future) noexcept;

// For the future's own cancel(): a future still waiting for its loop's next
// step will not take its value. Nothing happens to any other future.
void forget_ready_value(PyObject* future) noexcept;

}  // namespace corvane::py
