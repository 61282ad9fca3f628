#pragma once

// The future every EventSub.next() returns: an asyncio.Future that gives
// the read's event back the moment the read is given up. Its cancel() puts
// an event still on its way back at once, before the canceller's code goes
// on; and when the task awaiting it is cancelled in the very step its event
// arrived (a time limit that fires then, say), the await puts the event
// back as the cancellation reaches the task's code. So a reader who reads
// again after giving up gets that event first.

#include <memory>

#include "py/event_claim.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// A new pending future of the loop that `make_kwargs` ({"loop": loop})
// names. With a claim, it is the future of that read: given up or stopped,
// it gives the claim's event back. Empty with the Python error set on
// failure. Needs the interpreter lock.
Ref new_event_future(PyObject* make_kwargs, std::shared_ptr<EventClaim> claim = nullptr) noexcept;

}  // namespace corvane::py
