// Leave, close and shutdown of a Node, awaitable and blocking. Close and
// shutdown run as tasks of their own: the caller only waits for them, so
// a cancelled await or a Ctrl-C never leaves a node half stopped.

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"
#include "py/node_stop.hpp"

namespace corvane::py {

namespace {

// The node handle, keeping the whole record alive with it.
std::shared_ptr<net::NodeHandle> handle_of(std::shared_ptr<NodeInner> inner) {
    // Aliasing constructor: the result points at the NodeHandle but shares ownership of the whole
    // NodeInner, so the record lives as long as any task holding the handle.
    net::NodeHandle* node = inner->node.get();
    return std::shared_ptr<net::NodeHandle>(std::move(inner), node);
}

// The required leave timeout, read as the interpreter reads a float (None
// is no number here).
bool leave_seconds(const char* qualname, PyObject* value, double& out) {
    // PyFloat_AsDouble accepts any object convertible to float and returns -1.0 with an exception
    // set on failure; PyErr_Occurred tells that apart from a real -1.0.
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) {
        note_argument(qualname, "timeout");
        return false;
    }
    return true;
}

// What every method taking a leave timeout does before its work: bind,
// convert, fork guard, range check.
struct LeaveCall {
    std::shared_ptr<NodeInner> inner;
    core::Duration timeout;
};
std::optional<LeaveCall> leave_call(const char* qualname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static constexpr Param params[] = {{"timeout", false}};
    PyObject* given[1] = {};
    if (!bind_args(qualname, params, args, nargs, kwnames, given)) return std::nullopt;
    double seconds = 0;
    if (!leave_seconds(qualname, given[0], seconds)) return std::nullopt;
    // The argument is converted before the fork guard, so a bad timeout is reported as such even
    // on a closed or forked node.
    auto inner = guard_node(self);
    if (!inner) {
        set_pyerr(std::move(inner.error()));
        return std::nullopt;
    }
    // Converted only after the guard, so a range error is reported only for a usable node.
    auto timeout = timeout_duration(seconds);
    if (!timeout) {
        set_pyerr(std::move(timeout.error()));
        return std::nullopt;
    }
    return LeaveCall{std::move(*inner), *timeout};
}

// Drops the flag: a close reports only whether its task completed.
Op<Unit> wait_closed(StopTask task) {
    auto ended = co_await StopTask::wait(std::move(task));
    if (!ended) co_return err(std::move(ended.error()));
    co_return Unit{};
}

// Stops on the calling wait itself, with no separate task; close_blocking uses it, and its timeout
// bounds this wait.
Op<Unit> stop_op(std::shared_ptr<net::NodeHandle> node) {
    co_await node->stop();
    co_return Unit{};
}

// Takes the result by reference, the same shape as started_to_python, so that it can be passed as
// the converter to to_awaitable and applied to run_blocking results.
Ref flag_to_python(bool& ran_out) { return Ref::borrow(ran_out ? Py_True : Py_False); }

}  // namespace

// Each doc begins with a text signature in CPython's name(...)\n--\n\n form, which the interpreter
// turns into __text_signature__; these strong definitions replace the weak ones in node_stubs.cpp.
extern const char kNodeLeaveDoc[] = "leave($self, timeout)\n--\n\nResolves to `True` if the leave ran out of time.";
extern const char kNodeLeaveBlockingDoc[] = "leave_blocking($self, timeout)\n--\n\n";
extern const char kNodeCloseDoc[] =
    "close($self)\n--\n\nCloses the node; it finishes even if the awaiting task is cancelled.";
extern const char kNodeCloseBlockingDoc[] = "close_blocking($self, timeout=None)\n--\n\n";
extern const char kNodeShutdownDoc[] =
    "shutdown($self, timeout)\n--\n\nLeaves with `timeout`, then closes; both finish even if the awaiting task is "
    "cancelled.\nResolves to `True` if the leave ran out of time.";
extern const char kNodeShutdownBlockingDoc[] = "shutdown_blocking($self, timeout)\n--\n\n";

PyObject* node_leave(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        // leave_call has already set the Python exception when it gives nothing.
        auto call = leave_call("Node.leave", self, args, nargs, kwnames);
        if (!call) return {};
        // The runtime is fetched so that a failure to get it raises now, before an awaitable is
        // handed back.
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(leave_op(handle_of(std::move(call->inner)), call->timeout), flag_to_python);
    });
}

PyObject* node_leave_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        auto call = leave_call("Node.leave_blocking", self, args, nargs, kwnames);
        if (!call) return {};
        // Only the leave timeout is passed; run_blocking is given none of its own.
        auto ran_out = run_blocking(leave_op(handle_of(std::move(call->inner)), call->timeout));
        if (!ran_out) return fail(std::move(ran_out.error()));
        return flag_to_python(*ran_out);
    });
}

PyObject* node_close(PyObject* self, PyObject*) {
    return entry([&]() -> Ref {
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        // The task is spawned before the awaitable exists, so the close is under way even if the
        // awaitable is never awaited.
        auto task = StopTask::close((*runtime)->executor(), handle_of(std::move(*inner)));
        // From here on the close runs whatever happens to the waiting.
        runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        // wait_closed drops the flag and resolves through unit_to_python.
        return to_awaitable(wait_closed(std::move(task)), unit_to_python);
    });
}

PyObject* node_close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"timeout", true}};
        PyObject* given[1] = {};
        if (!bind_args("Node.close_blocking", params, args, nargs, kwnames, given)) return {};
        std::optional<double> seconds;
        if (!extract_timeout("Node.close_blocking", given[0], seconds)) return {};
        auto inner = guard_node(self);
        if (!inner) return fail(std::move(inner.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        // Unlike close, the stop runs inside this wait as stop_op rather than as a StopTask.
        auto done = run_blocking(stop_op(handle_of(std::move(*inner))), *timeout);
        if (!done) return fail(std::move(done.error()));
        return Ref::borrow(Py_None);
    });
}

PyObject* node_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        auto call = leave_call("Node.shutdown", self, args, nargs, kwnames);
        if (!call) return {};
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        // Spawned before any wait, so the leave and the stop go on even if the returned awaitable
        // is cancelled or dropped.
        auto task = StopTask::shutdown((*runtime)->executor(), handle_of(std::move(call->inner)), call->timeout);
        runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        // Resolves to the leave's ran-out-of-time flag, or raises closed if the task ended without
        // completing.
        return to_awaitable(StopTask::wait(std::move(task)), flag_to_python);
    });
}

PyObject* node_shutdown_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        auto call = leave_call("Node.shutdown_blocking", self, args, nargs, kwnames);
        if (!call) return {};
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        auto task = StopTask::shutdown((*runtime)->executor(), handle_of(std::move(call->inner)), call->timeout);
        // A Ctrl-C ends only this wait; the shutdown goes on.
        auto ran_out = run_blocking(StopTask::wait(std::move(task)));
        // An interrupted wait fails here while the task keeps running on the runtime.
        if (!ran_out) return fail(std::move(ran_out.error()));
        return flag_to_python(*ran_out);
    });
}

}  // namespace corvane::py
