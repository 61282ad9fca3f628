/*
 * Calls the loop's is_closed; only a truth of exactly 1 counts, so a failed call (read as 0) or
 * failed test (-1) reads as open.
 */
#include "py/loop_closed.hpp"

#include "py/ref.hpp"

namespace corvane::py {

bool loop_is_closed(PyObject* loop) noexcept try {
    Ref closed(PyObject_CallMethod(loop, "is_closed", nullptr));
    const int truth = closed ? PyObject_IsTrue(closed.get()) : 0;
    PyErr_Clear();
    return truth == 1;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
