// Whether an asyncio future ended up holding a result after a call to
// set_result failed.
#pragma once

#include "py/python.hpp"

namespace corvane::py {

// asyncio stores the result and marks the future finished before it asks
// the loop to run the done-callbacks, and that request is what can fail (a
// debug loop called from another thread, a loop of one's own that raises,
// no memory): the future may then hold the value although set_result (or
// set_exception) failed. True when `future` holds `value` as its result or
// its exception. The error that is set stays set.
bool future_holds(PyObject* future, PyObject* value) noexcept;

}  // namespace corvane::py
