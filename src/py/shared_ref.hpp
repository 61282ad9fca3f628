#pragma once

// A reference to a Python object that may be let go of on any thread: a
// thread without the interpreter lock queues the release for the next
// entry point.

#include <utility>

#include "py/gil.hpp"
#include "py/ref.hpp"

namespace corvane::py {

class SharedRef {
public:
    SharedRef() noexcept = default;
    explicit SharedRef(Ref r) noexcept : p_(r.release()) {}
    SharedRef(const SharedRef&) = delete;
    SharedRef& operator=(const SharedRef&) = delete;
    ~SharedRef() { release_later(p_); }
    PyObject* get() const noexcept { return p_; }
    // The reference, moved out. Needs the interpreter lock.
    Ref take() noexcept { return Ref(std::exchange(p_, nullptr)); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace corvane::py
