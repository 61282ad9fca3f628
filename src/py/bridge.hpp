#pragma once

// The two ways a Python caller waits for an operation that runs on the
// process-wide runtime:
//
// - `to_awaitable`: returns an asyncio future of the caller's running loop
//   at once; the operation runs on the runtime's workers, and its outcome is
//   converted on the runtime's blocking pool and set on the loop's thread.
//   Cancelling the future stops the operation at its next step.
// - `run_blocking`: runs the operation as a task and waits for it with the
//   interpreter lock released, in steps that check for signals (Ctrl-C), with
//   an optional time limit counted from the task's first run.
//
// An operation is an `asio::awaitable<Result<T, ApiError>>` that owns
// everything it uses (its own reference to the node, its converted
// arguments) and honours cancellation at its waits. It never touches Python.

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/time.hpp"
#include "net/process_runtime.hpp"
#include "net/run_blocking.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"
#include "py/gil.hpp"
#include "py/main_thread.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// The value of an operation that yields nothing; Python sees `()` from the
// awaitable form and `None` from the blocking one.
using Unit = std::monostate;

template <class T>
using Op = asio::awaitable<Result<T, ApiError>>;

// The process-wide runtime (built on first use with `threads` workers, 1
// when none is asked for); a build failure is the I/O error.
Result<net::ProcessRuntime*, ApiError> get_runtime(std::optional<std::size_t> threads = std::nullopt);

// --- awaitable bridge -------------------------------------------------------

// What happens to one finished operation's value, type-erased so that the
// bridge's machinery is compiled once. Built on a worker, used with the
// interpreter lock held (except `give_back`, which must not touch Python).
class Delivery {
public:
    virtual ~Delivery() = default;
    // The Python object for the value; empty with a Python exception set
    // when it cannot be built.
    virtual Ref to_python() = 0;
    // The value was not delivered (the future was cancelled first): a
    // chance to put it back where it came from.
    virtual void give_back() noexcept {}
};

namespace detail {

// The non-template rest of `to_awaitable`: the running loop, the future,
// its done-callback and the task. `op` yields the delivery, or an ApiError.
Ref start_awaitable(asio::awaitable<Result<std::unique_ptr<Delivery>, ApiError>> op) noexcept;

template <class T, class ToPython, class GiveBack>
class TypedDelivery final : public Delivery {
public:
    TypedDelivery(T value, ToPython to_py, GiveBack give) noexcept
        : value_(std::move(value)), to_py_(std::move(to_py)), give_(std::move(give)) {}
    Ref to_python() override { return to_py_(value_); }
    void give_back() noexcept override {
        if constexpr (!std::is_same_v<GiveBack, std::nullptr_t>) give_(value_);
    }

private:
    T value_;
    ToPython to_py_;
    GiveBack give_;
};

// GCC 12 sees a coroutine frame's own sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T, class ToPython, class GiveBack>
asio::awaitable<Result<std::unique_ptr<Delivery>, ApiError>> erase(Op<T> op, ToPython to_py, GiveBack give) {
    Result<T, ApiError> r = co_await std::move(op);
    if (!r) co_return err(std::move(r.error()));
    std::unique_ptr<Delivery> d =
        std::make_unique<TypedDelivery<T, ToPython, GiveBack>>(std::move(*r), std::move(to_py), std::move(give));
    co_return d;
}
#pragma GCC diagnostic pop

}  // namespace detail

// Hands `op` to the runtime and returns an asyncio future of the calling
// thread's running loop, pending at return. Call it with the interpreter
// lock held, as a method body's last step, after `get_runtime`. On failure
// (no running loop: the RuntimeError of asyncio.get_running_loop()) the
// result is empty with the exception set, and `op` never runs.
//
// `to_python(T&)` makes the future's value, with the lock held, on the
// runtime's blocking pool; it may move out of the value. `give_back(T&)`
// (optional) is called when the value cannot be delivered because the
// future was cancelled after the operation finished; it must not touch
// Python and runs with or without the lock.
template <class T, class ToPython, class GiveBack = std::nullptr_t>
Ref to_awaitable(Op<T> op, ToPython to_python, GiveBack give_back = nullptr) {
    return detail::start_awaitable(detail::erase<T>(std::move(op), std::move(to_python), std::move(give_back)));
}

// asyncio.get_running_loop() (the function looked up once per process):
// the calling thread's running loop, or empty with its RuntimeError set.
Ref running_loop() noexcept;

// Whether an awaitable made now can ever complete: not once the
// interpreter is finalizing, when no runtime thread takes the lock any
// more. False with a RuntimeError set.
bool awaitables_can_complete() noexcept;

// `()`: the awaitable value of an operation that yields nothing.
Ref unit_to_python(Unit&) noexcept;

// The bridge's failure exception class (a direct subclass of Exception),
// made once per process. Null with an exception set on failure.
PyObject* bridge_failure_class() noexcept;

// An instance of it, for an operation that ended abnormally. Empty with an
// exception set on failure.
Ref bridge_failure_exception() noexcept;

// --- blocking bridge ----------------------------------------------------------

// Reads an optional `timeout` argument (null: not given) as a float, with
// the interpreter's own conversion error, noted for `timeout`. False with
// the exception set on failure.
bool extract_timeout(const char* qualname, PyObject* value, std::optional<double>& out) noexcept;

// Seconds as a duration: negative, NaN, infinite, or 2^64 seconds and more
// give BadArgument("timeout", "must be a non-negative number of seconds").
Result<core::Duration, ApiError> timeout_duration(double seconds) noexcept;

// The same for an optional timeout: none stays none.
Result<std::optional<core::Duration>, ApiError> timeout_duration(std::optional<double> seconds) noexcept;

namespace detail {

// Waits on the calling thread with the interpreter lock released. On the
// thread that runs signal handlers, the main thread of the main
// interpreter, `check` re-takes the lock between steps and runs them,
// keeping the exception of one that raised. On any other thread there is
// nothing to check: the check is empty, and the wait takes no steps.
//
// Until the interpreter has said which thread is its main one (see
// main_thread.hpp), a thread may be it and checks too, running the
// interpreter's pending calls, which tell. Once a check learns that its
// thread is not the main one, it calls `wait_rest`, which the caller gives
// to wait for the end of the whole wait without steps, and the wait ends
// right after it; without one the steps go on, but never take the lock.
class SignalWait {
public:
    // Needs the lock.
    SignalWait() noexcept;
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;

    // Whether the calling thread may be the main one, and the check will
    // learn on the way.
    bool unsure() const noexcept { return main_ == MainThread::NotKnownYet; }
    // The check between steps, empty when there is nothing to check; it
    // refers to this object, which must outlive it.
    net::CancelCheck check(std::function<void()> wait_rest = {});
    // Puts the exception of a signal handler that raised back as the
    // pending one; false when none did. Needs the lock.
    bool restore_raised() noexcept;

private:
    unsigned long thread_;
    MainThread main_;
    // Set when a signal handler raised; the wait was abandoned.
    std::optional<PyException> raised_;
};

// Opened once an operation is over, however it ended: with its value,
// cancelled, or its frame dropped with the runtime before it ever ran.
class OperationEnd {
public:
    void open() noexcept;
    void wait() noexcept;

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens the end when the frame that holds it is dropped.
class OpensEnd {
public:
    explicit OpensEnd(std::shared_ptr<OperationEnd> end) noexcept : end_(std::move(end)) {}
    OpensEnd(OpensEnd&&) noexcept = default;
    OpensEnd& operator=(OpensEnd&&) = delete;
    ~OpensEnd() {
        if (end_) end_->open();
    }

private:
    std::shared_ptr<OperationEnd> end_;
};

// GCC 12 sees a coroutine frame's own sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// `op`, opening the end once over: held as a parameter, the opener goes
// with the frame even when it never runs.
template <class T>
Op<T> opening_end(Op<T> op, OpensEnd opener) {
    (void)opener;
    co_return co_await std::move(op);
}
#pragma GCC diagnostic pop

// Status of the library run, turned into the bridge's error.
ApiError blocking_failure(net::RunStatus status, SignalWait& signals) noexcept;

}  // namespace detail

// Runs `op` as a task on the runtime and waits for it with the interpreter
// lock released. The main thread, the only one that runs signal handlers,
// checks for signals every 100 ms (a raising handler, Ctrl-C's, abandons
// the task and its exception is the error); any other thread sleeps until
// the end. `timeout` limits the operation from its first run; when it
// runs out the operation is dropped and the error is Timeout. An operation
// that ends abnormally gives Closed. Call with the lock held; returns with
// it held.
template <class T>
Result<T, ApiError> run_blocking(Op<T> op, std::optional<core::Duration> timeout = std::nullopt) {
    auto runtime = get_runtime();
    if (!runtime) return err(std::move(runtime.error()));
    detail::SignalWait signals;
    std::function<void()> wait_rest;
    if (signals.unsure()) {
        auto end = std::make_shared<detail::OperationEnd>();
        op = detail::opening_end<T>(std::move(op), detail::OpensEnd(end));
        wait_rest = [end] { end->wait(); };
    }
    const net::CancelCheck check = signals.check(std::move(wait_rest));
    net::RunResult<Result<T, ApiError>> run;
    {
        WithoutInterpreterLock unlocked;
        run = net::run_blocking((*runtime)->executor(), std::move(op), timeout, check, net::kWaitStep);
    }
    if (run.status == net::RunStatus::Done) return std::move(*run.value);
    return err(detail::blocking_failure(run.status, signals));
}

}  // namespace corvane::py
