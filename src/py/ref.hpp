#pragma once

#include <utility>

#include "py/python.hpp"
#include "py/thread_end.hpp"

namespace corvane::py {

// Drops one owned reference (never null), which may run a finaliser. Needs
// the interpreter lock, but from a thread that the exit has taken it from,
// which keeps the reference.
inline void release_owned(PyObject* owned) noexcept {
    if (python_left_to_the_exit()) return;
    surviving_thread_end([owned] { Py_DECREF(owned); });
}

// One owned reference to a Python object, released when the Ref goes away.
// Only code holding the interpreter lock may create, copy or drop one.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (possibly null, after a failed call).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) release_owned(p_);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace corvane::py
