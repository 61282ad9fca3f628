#pragma once

// The error of the Python layer's operations. It stays a value until an
// entry point hands it to the interpreter (errors.hpp).

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/node_error.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// A Python exception taken out of the interpreter's error indicator, to be
// put back later unchanged.
struct PyException {
    Ref type, value, traceback;

    // Takes the currently set exception (the indicator is cleared).
    static PyException fetch() noexcept {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        return PyException{Ref(t), Ref(v), Ref(tb)};
    }
    // Sets it as the current exception again.
    // Setting it releases one already set, which may run a finaliser.
    void restore() && noexcept {
        surviving_thread_end([this] { PyErr_Restore(type.release(), value.release(), traceback.release()); });
    }
};

class ApiError {
public:
    enum class Kind : std::uint8_t { Net, Timeout, Forked, Failed, Closed, BadArgument, Py };

    static ApiError net(net::NodeError e) {
        ApiError a(Kind::Net);
        a.net_.emplace(std::move(e));
        return a;
    }
    static ApiError timeout() noexcept { return ApiError(Kind::Timeout); }
    static ApiError forked() noexcept { return ApiError(Kind::Forked); }
    static ApiError failed() noexcept { return ApiError(Kind::Failed); }
    static ApiError closed() noexcept { return ApiError(Kind::Closed); }
    static ApiError bad_argument(std::string_view name, std::string_view message) noexcept {
        ApiError a(Kind::BadArgument);
        a.arg_ = name;
        a.message_ = message;
        return a;
    }
    // Takes the exception currently set in the interpreter.
    static ApiError from_python() noexcept {
        ApiError a(Kind::Py);
        a.py_ = PyException::fetch();
        return a;
    }

    Kind kind() const noexcept { return kind_; }
    const net::NodeError& node_error() const { return *net_; }
    std::string_view argument() const noexcept { return arg_; }
    std::string_view message() const noexcept { return message_; }
    PyException take_python() && noexcept { return std::move(py_); }

private:
    explicit ApiError(Kind kind) noexcept : kind_(kind) {}
    Kind kind_;
    std::optional<net::NodeError> net_;
    std::string_view arg_, message_;
    PyException py_;
};

}  // namespace corvane::py
