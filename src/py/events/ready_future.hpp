#pragma once

// The step at which a read's future takes its outcome. For a read whose
// event was queued when EventSub.next() was called, it is the loop's next
// step: such a read needs no trip through the runtime, yet its future is
// pending at return, as every awaitable method's is, and can still be
// cancelled to leave the event where it came from. A read that had to wait
// joins the loop's step after it was served, through its loop's lane.
// Either way the futures of one step complete in the order they joined it.

#include <functional>
#include <memory>
#include <vector>

#include "py/events/claim.hpp"
#include "py/events/lane.hpp"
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

// Adds the reads `take` gives, in order, to the batch of `loop`'s coming
// step, after every future that joined it before; no Python code runs
// between `take` and the adding. A read whose future is gone steps aside,
// its event going back. The batch is opened if none is, with call_soon on
// the loop's own thread and call_soon_threadsafe elsewhere. Refused, with
// the Python error set, when the loop refuses the batch (it is closed, say);
// `take` has not run then. On the loop's own thread the reads still join
// when code the loop ran for call_soon raised (a signal handler, say):
// YesButRaised, with that exception set. Needs the interpreter lock.
enum class Joined { Yes, YesButRaised, Refused };
using TakeServed = std::function<std::vector<ServedRead>()>;
Joined join_next_step(PyObject* loop, bool on_loop_thread, const TakeServed& take) noexcept;

// For the future's own await: a future still waiting for its loop's next
// step takes its value now, as read by the await, which hands it to the
// awaiting code at its first step. No for any other future; Raised, with
// the exception set, when code the future ran as it took its value raised
// what must come out of the await (Ctrl-C's KeyboardInterrupt, say): the
// future holds its event all the same.
enum class ReadyTaken { No, Yes, Raised };
ReadyTaken take_ready_value_now(PyObject* future) noexcept;

// For the future's own cancel(): a future still waiting for its loop's next
// step will not take its value. Nothing happens to any other future.
void forget_ready_value(PyObject* future) noexcept;

}  // namespace corvane::py
