// The blocking bridge's pieces that need no template: the timeout
// argument, and what the calling thread does between its waiting steps.

#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "py/values.hpp"

namespace corvane::py {

bool extract_timeout(const char* qualname, PyObject* value, std::optional<double>& out) noexcept try {
    out.reset();
    if (!value || value == Py_None) return true;
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        note_argument(qualname, "timeout");
        return false;
    }
    out = seconds;
    return true;
} catch (const abi::__forced_unwind&) {
    wait_for_the_process_to_end();
}

Result<core::Duration, ApiError> timeout_duration(double seconds) noexcept {
    auto d = seconds_from_double(seconds);
    if (!d) return err(ApiError::bad_argument("timeout", "must be a non-negative number of seconds"));
    return *d;
}

Result<std::optional<core::Duration>, ApiError> timeout_duration(std::optional<double> seconds) noexcept {
    if (!seconds) return std::optional<core::Duration>();
    auto d = timeout_duration(*seconds);
    if (!d) return err(std::move(d.error()));
    return std::optional<core::Duration>(*d);
}

namespace {

// Whether the calling thread is the one the interpreter runs signal
// handlers on: the main thread of the main interpreter. Anywhere else
// PyErr_CheckSignals does nothing, and taking the lock every step to call
// it would only cost, a thousand threads waiting at once. When it cannot
// tell, it says yes, which costs only those wake-ups.
bool runs_signal_handlers() noexcept {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return false;
    PyException outer = PyException::fetch();
    bool main = true;
    // threading follows os.fork(): in a child, the forking thread is main.
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
    Ref thread(threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr);
    Ref ident(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
    if (ident && PyLong_Check(ident.get())) {
        const unsigned long value = PyLong_AsUnsignedLong(ident.get());
        if (!PyErr_Occurred()) main = value == PyThread_get_thread_ident();
    }
    PyErr_Clear();
    std::move(outer).restore();
    return main;
}

}  // namespace

namespace detail {

net::CancelCheck SignalWait::check() {
    if (!runs_signal_handlers()) return {};
    return [this]() -> bool {
        // Between two waiting steps: the lock is taken back only to run the
        // signal handlers (which the interpreter does on its main thread
        // only), then given up again for the next step. Once the
        // interpreter is shutting down the wait goes on without it.
        bool stop = false;
        (void)with_interpreter_lock([&] {
            if (PyErr_CheckSignals() < 0) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_SystemError, "a signal handler failed without an exception");
                raised.emplace(PyException::fetch());
                stop = true;
            }
        });
        return stop;
    };
}

ApiError blocking_failure(net::RunStatus status, SignalWait& signals) noexcept try {
    switch (status) {
        case net::RunStatus::TimedOut:
            return ApiError::timeout();
        case net::RunStatus::Cancelled:
            if (signals.raised) {
                PyException e = std::move(*signals.raised);
                std::move(e).restore();
                return ApiError::from_python();
            }
            return ApiError::closed();
        default:
            // The operation ended abnormally: nothing will ever answer.
            return ApiError::closed();
    }
} catch (const abi::__forced_unwind&) {
    wait_for_the_process_to_end();
}

}  // namespace detail

}  // namespace corvane::py
