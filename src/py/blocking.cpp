// The blocking bridge's pieces that need no template: the timeout
// argument, what the calling thread does between its waiting steps, and
// the end of an operation such a wait may turn to.

#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "py/main_thread.hpp"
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
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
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

namespace detail {

SignalWait::SignalWait() noexcept
    : thread_(PyThread_get_thread_ident()),
      main_(PyInterpreterState_GetID(PyInterpreterState_Get()) != 0 ? MainThread::No : main_thread_is(thread_)) {
    // The import asked already; this asks again only when the
    // interpreter's queue was full then.
    if (main_ == MainThread::NotKnownYet) learn_main_thread();
}

net::CancelCheck SignalWait::check(std::function<void()> wait_rest) {
    // Anywhere but on the main thread PyErr_CheckSignals does nothing, and
    // taking the lock every step to call it would only cost, a thousand
    // threads waiting at once.
    if (main_ == MainThread::No) return {};
    return [this, wait_rest = std::move(wait_rest)]() -> bool {
        const MainThread main = main_thread_is(thread_);
        if (main == MainThread::No) {
            // Learned on the way: no signal handler ever runs here.
            if (wait_rest) wait_rest();
            return false;
        }
        // Between two waiting steps: the lock is taken back only to run the
        // signal handlers (which the interpreter does on its main thread
        // only), then given up again for the next step. Once the
        // interpreter is shutting down the wait goes on without it.
        bool stop = false;
        (void)with_interpreter_lock([&] {
            // Until the interpreter has said which thread is its main one,
            // its pending calls run too: on the main thread, the one that
            // tells is among them. Signal handlers run first either way.
            if ((main == MainThread::Yes ? PyErr_CheckSignals() : Py_MakePendingCalls()) == 0) return;
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a signal handler failed without an exception");
            raised_.emplace(PyException::fetch());
            stop = true;
        });
        return stop;
    };
}

bool SignalWait::restore_raised() noexcept {
    if (!raised_) return false;
    PyException e = std::move(*raised_);
    raised_.reset();
    std::move(e).restore();
    return true;
}

void OperationEnd::open() noexcept {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

void OperationEnd::wait() noexcept {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
}

ApiError blocking_failure(net::RunStatus status, SignalWait& signals) noexcept try {
    switch (status) {
        case net::RunStatus::TimedOut:
            return ApiError::timeout();
        case net::RunStatus::Cancelled:
            if (signals.restore_raised()) return ApiError::from_python();
            return ApiError::closed();
        default:
            // The operation ended abnormally: nothing will ever answer.
            return ApiError::closed();
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace detail

}  // namespace corvane::py
