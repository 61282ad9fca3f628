// The awaitable bridge: an asyncio future of the caller's loop on the
// Python side, a task on the runtime's workers on the other. Workers never
// take the interpreter lock: the outcome goes to the runtime's blocking
// pool, which converts it and hands the completion to the loop with
// call_soon_threadsafe, so the future is only ever touched on its loop's
// thread.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "net/task.hpp"
#include "py/bridge.hpp"
#include "py/bridge_internal.hpp"
#include "py/errors.hpp"
#include "py/future_result.hpp"
#include "py/gil.hpp"
#include "py/loop_closed.hpp"
#include "py/shared_ref.hpp"

namespace corvane::py {

namespace {

constexpr const char* kFinalizingText =
    "the interpreter is finalizing: an awaitable could never complete; use the blocking form";

// The caller's loop and a copy of its context variables, for one call.
struct LoopLocals {
    LoopLocals(Ref l, Ref c) noexcept : loop(std::move(l)), context(std::move(c)) {}
    SharedRef loop;
    SharedRef context;
};

// What the front, the done-callback and the task share for one call.
struct Call {
    Call(net::ProcessRuntime* rt, std::shared_ptr<LoopLocals> l, Ref fut)
        : runtime(rt), strand(asio::make_strand(rt->executor())), locals(std::move(l)), future(std::move(fut)) {}
    net::ProcessRuntime* runtime;
    asio::strand<net::ProcessRuntime::Executor> strand;
    // The cancel signal, emitted on the strand only.
    asio::cancellation_signal cancel;
    std::atomic<bool> cancel_sent{false};
    std::shared_ptr<LoopLocals> locals;
    SharedRef future;

    // The job that completes the future takes it out of the call (the
    // future's done-callback keeps the call, and a call that kept the
    // future would close a cycle through C++ that the collector cannot
    // see, one that a future of a closed loop never breaks by completing),
    // and at its end the call lets go of the rest of the Python side.
    // Needs the interpreter lock.
    void let_go() noexcept { locals.reset(); }
};

// Lets go of the call's Python side at the end of the job that holds it.
class LetGoAtEnd {
public:
    explicit LetGoAtEnd(Call& call) noexcept : call_(call) {}
    ~LetGoAtEnd() { call_.let_go(); }
    LetGoAtEnd(const LetGoAtEnd&) = delete;
    LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;

private:
    Call& call_;
};

// How the operation ended, as the task sees it.
struct Finished {
    explicit Finished(Result<std::unique_ptr<Delivery>, ApiError> r) : result(std::move(r)) {}
    Result<std::unique_ptr<Delivery>, ApiError> result;
};

asio::awaitable<std::unique_ptr<Finished>> finish(asio::awaitable<Result<std::unique_ptr<Delivery>, ApiError>> op) {
    auto r = co_await std::move(op);
    co_return std::make_unique<Finished>(std::move(r));
}

// --- helpers that need the interpreter lock ---

// future.cancelled(); a failure is printed and counts as not cancelled.
bool is_cancelled(PyObject* future) noexcept try {
    Ref r(PyObject_CallMethod(future, "cancelled", nullptr));
    int t = r ? PyObject_IsTrue(r.get()) : -1;
    if (t < 0) {
        print_unreported_error();
        return false;
    }
    return t == 1;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// The completer's own state: the future, its outcome, and the value's
// delivery until the future has taken it. The completer takes the future
// and the outcome out as it runs, so that nothing of the bridge holds the
// future once it is complete: a program that drops it unread must see it
// freed at once, even while the job that handed the completer over is
// still on its way out of the loop's call_soon_threadsafe. What the future never takes is given back: it was
// cancelled first, completing it failed, or the loop let go of the
// completer without running it (it was closed meanwhile).
constexpr const char* kCompleterCapsule = "corvane.bridge.completer";

using HeldDelivery = std::unique_ptr<Delivery>;

struct Completion {
    Ref future;
    Ref outcome;  // a result, or an exception instance
    bool success = false;
    HeldDelivery held;
};

void give_back_undelivered(HeldDelivery& held) noexcept {
    if (held) held->give_back();
    held.reset();
}

void drop_completion(PyObject* capsule) {
    auto* completion = static_cast<Completion*>(PyCapsule_GetPointer(capsule, kCompleterCapsule));
    if (!completion) return;
    give_back_undelivered(completion->held);
    delete completion;
}

// FutureCompleter(), on the loop's thread.
PyObject* future_completer(PyObject* self, PyObject*) {
    EntryScope scope;
    auto* completion = static_cast<Completion*>(PyCapsule_GetPointer(self, kCompleterCapsule));
    if (!completion) return nullptr;
    // Out of the state first: whatever happens below, the completer no
    // longer holds the future when it returns.
    Ref future = std::move(completion->future);
    Ref outcome = std::move(completion->outcome);
    HeldDelivery held = std::move(completion->held);
    if (!future) Py_RETURN_NONE;  // run once already
    // Given back at once rather than when the completer goes: the loop's
    // report of an error may keep the completer alive for long.
    auto undelivered = [&held](PyObject* result) {
        give_back_undelivered(held);
        return result;
    };
    Ref cancelled(PyObject_CallMethod(future.get(), "cancelled", nullptr));
    if (!cancelled) return undelivered(nullptr);
    const int t = PyObject_IsTrue(cancelled.get());
    if (t < 0) return undelivered(nullptr);
    if (t == 1) return undelivered(Py_NewRef(Py_None));
    Ref done(
        PyObject_CallMethod(future.get(), completion->success ? "set_result" : "set_exception", "(O)", outcome.get()));
    if (!done) {
        // The future may have stored the value before the failure: then it
        // is delivered, and giving it back would hand it out twice.
        if (future_holds(future.get(), outcome.get())) held.reset();
        return undelivered(nullptr);
    }
    Py_RETURN_NONE;
}

PyMethodDef completer_def = {"FutureCompleter", future_completer, METH_NOARGS, nullptr};

// Asks the loop to complete `future` with `outcome` (a result, or an
// exception instance), through a new FutureCompleter, which takes over the
// future. Returns false when the loop refuses, having reported why, but
// for a closed loop: the program has left it, nobody awaits the future any
// more, and the outcome is dropped without a word, as an event read's is.
// `keep` is then given back, as it is whenever the future does not take the
// value.
bool complete_on_loop(PyObject* loop, Ref future, bool success, Ref outcome, HeldDelivery keep) noexcept try {
    // Made first, so that every failure below can give the value back
    // from it. Not left to the state's release: the error's traceback may
    // keep the completer alive for long.
    auto* completion = new (std::nothrow) Completion{std::move(future), std::move(outcome), success, std::move(keep)};
    if (!completion) {
        give_back_undelivered(keep);  // still here: nothing was moved
        PyErr_NoMemory();
        return false;
    }
    Ref self(PyCapsule_New(completion, kCompleterCapsule, drop_completion));
    if (!self) {
        give_back_undelivered(completion->held);
        delete completion;
        return false;
    }
    auto refused = [completion]() {
        // Reported before the future goes: a program that waits for that
        // may end at once, and its exit does not wait for this thread.
        print_unreported_error();
        give_back_undelivered(completion->held);
        completion->future = Ref();
        return false;
    };
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) return refused();
    Ref call_soon(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
    if (!call_soon) return refused();
    Ref completer(PyCFunction_New(&completer_def, self.get()));
    if (!completer) return refused();
    Ref args(PyTuple_Pack(1, completer.get()));
    if (!args) return refused();
    Ref r(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    if (r) return true;
    // Asked with the refusal put aside: no Python call is made while an
    // error is pending.
    Ref refusal = fetch_exception();
    if (!loop_is_closed(loop)) restore_exception(std::move(refusal));
    return refused();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// --- jobs on the blocking pool ---

// Completes the future with the outcome of an operation that ended
// normally (a value or an ApiError) or was stopped by the cancel signal.
// Needs the lock.
void complete_call(const std::shared_ptr<Call>& call, std::unique_ptr<Finished> finished, bool interrupted) {
    LetGoAtEnd let_go(*call);
    Ref future = call->future.take();
    if (!future || is_cancelled(future.get())) {
        if (finished && finished->result.ok() && finished->result.value()) finished->result.value()->give_back();
        return;
    }
    bool success = false;
    Ref value;
    std::unique_ptr<Delivery> keep;
    if (interrupted || !finished) {
        // Sent only for a cancelled future; reached when asking it failed.
        Ref asyncio(PyImport_ImportModule("asyncio"));
        Ref cls(asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr);
        value = Ref(cls ? PyObject_CallNoArgs(cls.get()) : nullptr);
        if (!value) value = fetch_exception();
    } else if (finished->result.ok()) {
        keep = std::move(finished->result.value());
        value = keep ? keep->to_python() : Ref::borrow(Py_None);
        success = static_cast<bool>(value);
        if (!value) {
            // The future gets the error, not the value: the value goes back.
            value = fetch_exception();
            give_back_undelivered(keep);
        }
    } else {
        set_pyerr(std::move(finished->result.error()));
        value = fetch_exception();
    }
    if (!value) return;
    if (!complete_on_loop(call->locals->loop.get(), std::move(future), success, std::move(value), std::move(keep)))
        print_unreported_error();
}

void completion_job(const std::shared_ptr<Call>& call, std::unique_ptr<Finished> finished, bool interrupted) {
    // Refused once the interpreter is exiting: nobody awaits any more.
    (void)with_interpreter_lock([&] { complete_call(call, std::move(finished), interrupted); });
}

}  // namespace

namespace detail {

std::atomic<bool> g_refuse_blocking_jobs{false};

void failure_report(const std::shared_ptr<Call>& call) {
    (void)with_interpreter_lock([&] {
        LetGoAtEnd let_go(*call);
        Ref future = call->future.take();
        if (!future || is_cancelled(future.get())) return;
        Ref exc = bridge_failure_exception();
        if (!exc) {
            print_unreported_error();
            return;
        }
        if (!complete_on_loop(call->locals->loop.get(), std::move(future), false, std::move(exc), nullptr))
            print_unreported_error();
    });
}

bool post_blocking_job(net::ProcessRuntime* runtime, UniqueJob job) {
    if (g_refuse_blocking_jobs.load()) return false;
    try {
        asio::post(runtime->blocking_executor(), std::move(job));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

namespace {

// Where the task ends: hands the outcome to the blocking pool. An abnormal
// end is reported with the bridge's failure exception; when the pool
// cannot take the report, it is made right here, so that the future never
// stays pending for want of a thread.
void on_task_end(std::shared_ptr<Call> call, std::exception_ptr failure, std::unique_ptr<Finished> finished) {
    // Only the cancel signal interrupts; any other failure, an abort from
    // inside the operation included, is an abnormal end.
    const bool interrupted = failure && call->cancel_sent.load() && net::is_abort(failure);
    if (!failure || interrupted) {
        auto shared_finished = std::make_shared<std::unique_ptr<Finished>>(std::move(finished));
        if (detail::post_blocking_job(call->runtime, [call, shared_finished, interrupted]() mutable {
                completion_job(call, std::move(*shared_finished), interrupted);
            }))
            return;
        if (*shared_finished && (*shared_finished)->result.ok() && (*shared_finished)->result.value())
            (*shared_finished)->result.value()->give_back();
    }
    if (detail::post_blocking_job(call->runtime, [call] { detail::failure_report(call); })) return;
    detail::failure_report(call);
}

// --- the done-callback ---

constexpr const char* kCancelCapsule = "corvane.bridge.cancel";

void drop_cancel_state(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// CancelOnDone(fut), on the loop's thread: a cancelled future stops the
// operation at its next step.
PyObject* cancel_on_done(PyObject* self, PyObject* future) {
    EntryScope scope;
    auto* held = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(self, kCancelCapsule));
    if (!held) {
        print_unreported_error();
        Py_RETURN_NONE;
    }
    if (is_cancelled(future) && !(*held)->cancel_sent.exchange(true)) {
        // Cancellation signals are not thread-safe: emitted on the strand.
        asio::post((*held)->strand, [call = *held] { call->cancel.emit(asio::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
}

PyMethodDef cancel_def = {"CancelOnDone", cancel_on_done, METH_O, nullptr};

// Looked up once per process and kept.
PyObject* cached_attr(PyObject*& cell, const char* module, const char* name) noexcept try {
    if (cell) return cell;
    Ref m(PyImport_ImportModule(module));
    if (!m) return nullptr;
    PyObject* a = PyObject_GetAttrString(m.get(), name);
    if (!a) return nullptr;
    if (!cell)
        cell = a;
    else
        Py_DECREF(a);
    return cell;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;

}  // namespace

Result<net::ProcessRuntime*, ApiError> get_runtime(std::optional<std::size_t> threads) {
    remember_interpreter();
    auto rt = net::process_runtime(threads);
    if (!rt) return err(ApiError::net(net::NodeError::io(rt.error())));
    return *rt;
}

Ref running_loop() noexcept try {
    PyObject* get_loop = cached_attr(g_get_running_loop, "asyncio", "get_running_loop");
    return Ref(get_loop ? PyObject_CallNoArgs(get_loop) : nullptr);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool awaitables_can_complete() noexcept try {
    if (!finalizing()) return true;
    // A completion would need a runtime thread to take the lock, which no
    // runtime thread does any more: fail now, never hang.
    PyErr_SetString(PyExc_RuntimeError, kFinalizingText);
    return false;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref unit_to_python(Unit&) noexcept try { return Ref(PyTuple_New(0)); } catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

namespace detail {

Ref start_awaitable(asio::awaitable<Result<std::unique_ptr<Delivery>, ApiError>> op) noexcept try {
    try {
        if (!awaitables_can_complete()) return {};
        Ref loop = running_loop();
        if (!loop) return {};
        PyObject* copy_ctx = cached_attr(g_copy_context, "contextvars", "copy_context");
        if (!copy_ctx) return {};
        Ref context(PyObject_CallNoArgs(copy_ctx));
        if (!context) return {};
        auto runtime = get_runtime();
        if (!runtime) {
            set_pyerr(std::move(runtime.error()));
            return {};
        }
        Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        if (!future) return {};

        auto locals = std::make_shared<LoopLocals>(loop, std::move(context));
        auto call = std::make_shared<Call>(*runtime, std::move(locals), future);
        auto* held = new std::shared_ptr<Call>(call);
        Ref capsule(PyCapsule_New(held, kCancelCapsule, drop_cancel_state));
        if (!capsule) {
            delete held;
            return {};
        }
        Ref callback(PyCFunction_New(&cancel_def, capsule.get()));
        if (!callback) return {};
        Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", callback.get()));
        if (!added) return {};

        // From here on nothing fails: the task owns the operation. The
        // spawn only queues the task's first run on its strand; the cancel
        // slot is connected before then, and the signal is emitted on the
        // strand.
        asio::co_spawn(call->strand, finish(std::move(op)),
                       asio::bind_cancellation_slot(call->cancel.slot(),
                                                    [call](std::exception_ptr e, std::unique_ptr<Finished> f) {
                                                        on_task_end(call, std::move(e), std::move(f));
                                                    }));
        return future;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace detail

}  // namespace corvane::py
