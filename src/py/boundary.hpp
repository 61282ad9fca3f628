#pragma once

// The frame around every Python-callable entry point: lock bookkeeping and
// pending releases on the way in; on the way out, a body's failure becomes
// the Python exception, and no C++ exception ever reaches the interpreter.

#include <exception>
#include <new>
#include <utility>

#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// `body` returns a Ref: the result, or empty with a Python exception set.
template <class Body>
PyObject* entry(Body&& body) noexcept {
    EntryScope scope;
    try {
        Ref result = std::forward<Body>(body)();
        if (!result && !PyErr_Occurred()) set_unexpected_failure("an entry point failed without an exception");
        return result.release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_unexpected_failure(e.what());
    } catch (...) {
        if (thread_ending()) wait_for_the_process_to_end();
        set_unexpected_failure("unknown failure");
    }
    if (!PyErr_Occurred()) Py_FatalError("corvane: failed to report an unexpected failure");
    return nullptr;
}

// Sets the exception for `error`; returns an empty Ref for the body.
inline Ref fail(ApiError error) noexcept {
    set_pyerr(std::move(error));
    return {};
}

}  // namespace corvane::py
