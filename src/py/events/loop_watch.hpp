#pragma once

// Finds the lane of an asyncio event loop, and closes it when the loop
// closes or is collected: a read whose future belongs to such a loop can
// never hand over what it takes, and must step aside at once.

#include <memory>

#include "py/events/lane.hpp"
#include "py/python.hpp"

namespace corvane::py {

// The lane of `loop`, made on first use with `runtime` for its jobs. Null
// with the Python error set on failure. Needs the interpreter lock.
std::shared_ptr<LoopLane> lane_of(PyObject* loop, net::ProcessRuntime* runtime) noexcept;

// The lane of `loop`, or null when it has none. Needs the interpreter lock.
std::shared_ptr<LoopLane> existing_lane(PyObject* loop) noexcept;

}  // namespace corvane::py
