#pragma once

// Tells, without the interpreter, whether an asyncio event loop has been
// closed (or is gone): a read on a runtime thread whose future belongs to
// such a loop can never hand over what it takes, and must take nothing.

#include <atomic>
#include <memory>

#include "py/python.hpp"

namespace corvane::py {

using LoopClosed = std::shared_ptr<const std::atomic<bool>>;

// The flag of `loop`, raised when the loop closes or is collected; one per
// loop, made on first use. Null (nothing known) when the loop takes no
// timers from us. Needs the interpreter lock; leaves no Python error set.
LoopClosed watch_loop_close(PyObject* loop) noexcept;

}  // namespace corvane::py
