// Whether an asyncio loop is closed: what tells a refusal nobody needs to
// hear of (the program has left the loop) from one that must be reported.
#pragma once

#include "py/python.hpp"

namespace corvane::py {

// Whether `loop` is closed; an error counts as open: taking an open loop
// for closed would drop what it is still owed. Needs the interpreter lock
// and no Python error set; leaves none set.
bool loop_is_closed(PyObject* loop) noexcept;

}  // namespace corvane::py
