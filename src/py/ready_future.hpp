#pragma once

// Futures for values that are ready when an awaitable method is called, so
// that such a call needs no trip through the runtime yet returns a future
// that is pending, as every awaitable method's is, and that can still be
// cancelled to leave the value where it came from.

#include <memory>

#include "py/bridge.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// A new future of `loop`, the running loop of the calling thread, that
// takes `value` at the loop's next step, or at once when a coroutine
// awaits it directly (which then goes on without waiting for that step).
// `keep` is given back when the future does not take the value: it was
// cancelled (at once, by its cancel()) or completed by someone else first,
// or the loop was closed before its next step. Several futures of one loop
// step are completed in the order they were made. Empty with the Python
// exception set on failure, `keep` given back as well. Needs the
// interpreter lock.
Ref ready_future(PyObject* loop, PyObject* value, std::unique_ptr<Delivery> keep) noexcept;

// For the future's own await: a future still waiting for its loop's next
// step takes its value now. False when `future` is not such a future.
bool take_ready_value_now(PyObject* future) noexcept;

// For the future's own cancel(): a future still waiting for its loop's next
// step gives its value back now. False when `future` is not such a future.
bool withdraw_ready_value(PyObject* future) noexcept;

}  // namespace corvane::py
