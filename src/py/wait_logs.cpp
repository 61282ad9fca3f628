// wait_logs(): an asyncio future that resolves once a log record is
// buffered. The wait runs as a task on the process-wide runtime; the future
// is completed through the event loop from the runtime's blocking pool, the
// only runtime threads that take the interpreter lock.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "net/api.hpp"
#include "net/log_sink.hpp"
#include "net/notify.hpp"
#include "py/boundary.hpp"
#include "py/logging.hpp"

namespace corvane::py {

namespace {

// A reference that may be dropped on any thread.
class SharedRef {
public:
    explicit SharedRef(Ref r) noexcept : p_(r.release()) {}
    SharedRef(const SharedRef&) = delete;
    SharedRef& operator=(const SharedRef&) = delete;
    ~SharedRef() { release_later(p_); }
    PyObject* get() const noexcept { return p_; }

private:
    PyObject* p_;
};

struct WaitState {
    WaitState(Ref loop, Ref future, Ref context, asio::strand<net::ProcessRuntime::Executor> strand)
        : loop(std::move(loop)), future(std::move(future)), context(std::move(context)), strand(std::move(strand)) {}
    SharedRef loop, future, context;
    asio::strand<net::ProcessRuntime::Executor> strand;
    // Emitted on the strand when the future is cancelled.
    asio::cancellation_signal cancel;
};

asio::awaitable<void> wait_for_records() {
    // The check runs under the wake-up's own lock, so a record arriving
    // between the check and the wait is never missed.
    while (!log::buffer_pending())
        co_await log::buffer_wakeup().async_wait_unless([] { return log::buffer_pending(); }, asio::use_awaitable);
}

// Runs on the event loop's thread: resolves the future unless it was
// cancelled meanwhile.
PyObject* resolve_future(PyObject*, PyObject* future) {
    return entry([&]() -> Ref {
        Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
        if (!cancelled) return {};
        const int is_cancelled = PyObject_IsTrue(cancelled.get());
        if (is_cancelled < 0) return {};
        if (is_cancelled) return Ref::borrow(Py_None);
        Ref unit(PyTuple_New(0));
        if (!unit) return {};
        Ref done(PyObject_CallMethod(future, "set_result", "(O)", unit.get()));
        if (!done) return {};
        return Ref::borrow(Py_None);
    });
}

PyMethodDef resolve_def = {"_resolve_wait_logs", reinterpret_cast<PyCFunction>(resolve_future), METH_O, nullptr};

// Runs on the event loop's thread when the future is done: a cancelled
// future stops the wait.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    return entry([&]() -> Ref {
        auto* state = static_cast<std::shared_ptr<WaitState>*>(PyCapsule_GetPointer(capsule, "corvane.wait_logs"));
        if (!state) return {};
        Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
        if (!cancelled) {
            PyErr_PrintEx(1);
            return Ref::borrow(Py_None);
        }
        if (PyObject_IsTrue(cancelled.get()) == 1)
            asio::post((*state)->strand, [s = *state] { s->cancel.emit(asio::cancellation_type::terminal); });
        return Ref::borrow(Py_None);
    });
}

PyMethodDef on_done_def = {"_wait_logs_done", reinterpret_cast<PyCFunction>(on_done), METH_O, nullptr};

void drop_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<WaitState>*>(PyCapsule_GetPointer(capsule, "corvane.wait_logs"));
}

// On the blocking pool: hands the result to the event loop.
void complete(const std::shared_ptr<WaitState>& state) {
    auto lock = InterpreterLock::acquire();
    if (!lock) return;  // the interpreter is shutting down: nobody is waiting
    Ref fn(PyCFunction_New(&resolve_def, nullptr));
    Ref method(PyUnicode_FromString("call_soon_threadsafe"));
    Ref kwargs(PyDict_New());
    if (fn && method && kwargs && PyDict_SetItemString(kwargs.get(), "context", state->context.get()) == 0) {
        Ref call(PyObject_GetAttr(state->loop.get(), method.get()));
        Ref args(call ? PyTuple_Pack(2, fn.get(), state->future.get()) : nullptr);
        Ref r(args ? PyObject_Call(call.get(), args.get(), kwargs.get()) : nullptr);
        if (r) return;
    }
    // Nobody to report to (a closed loop, for one).
    PyErr_PrintEx(1);
}

}  // namespace

PyObject* wait_logs(PyObject*, PyObject*) {
    return entry([&]() -> Ref {
        // The runtime first (the first use in a process builds it), then the
        // caller's running loop.
        auto runtime = net::process_runtime();
        if (!runtime) return fail(ApiError::net(net::NodeError::io(runtime.error())));
        Ref asyncio(PyImport_ImportModule("asyncio"));
        if (!asyncio) return {};
        Ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
        if (!loop) return {};
        Ref contextvars(PyImport_ImportModule("contextvars"));
        if (!contextvars) return {};
        Ref context(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
        if (!context) return {};
        Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        if (!future) return {};

        net::ProcessRuntime* rt = *runtime;
        auto state = std::make_shared<WaitState>(loop, future, std::move(context), asio::make_strand(rt->executor()));
        auto* held = new std::shared_ptr<WaitState>(state);
        Ref capsule(PyCapsule_New(held, "corvane.wait_logs", drop_capsule));
        if (!capsule) {
            delete held;
            return {};
        }
        Ref callback(PyCFunction_New(&on_done_def, capsule.get()));
        if (!callback) return {};
        Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", callback.get()));
        if (!added) return {};

        asio::post(state->strand, [state, rt] {
            asio::co_spawn(state->strand, wait_for_records(),
                           asio::bind_cancellation_slot(state->cancel.slot(), [state, rt](std::exception_ptr e) {
                               // A cancelled wait (the future was cancelled)
                               // has nothing to report.
                               if (e) return;
                               asio::post(rt->blocking_executor(), [state] { complete(state); });
                           }));
        });
        return future;
    });
}

}  // namespace corvane::py
