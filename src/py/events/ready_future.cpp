// The futures of one loop step: one batch per loop step, completed by a
// single callback at the next step, for the futures nobody awaited
// directly; an await takes its future's value without waiting for that
// step. Reads that were ready at once bring their value; reads that waited
// on the runtime bring their outcome, made into a value as the future takes
// it, on the loop's thread.

#include "py/events/ready_future.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/events/future.hpp"
#include "py/future_result.hpp"
#include "py/gil.hpp"

namespace corvane::py {

namespace {

// One future and what it is to take: `value`, or, when that is empty, the
// outcome `end` of the read that waited for it.
struct Pending {
    Ref future;
    Ref value;
    std::shared_ptr<EventClaim> claim;
    ReadEnd end;
    bool tied = false;  // the future holds its claim already
};

// The ready futures made for one loop during one of its steps.
struct Batch {
    PyObject* loop = nullptr;  // compared only: the callback's handle keeps the loop alive
    Ref make_kwargs;           // {"loop": loop}, to make each future with
    std::vector<Pending> pending;
};

// Batches whose callback has not run yet. Guarded by the interpreter lock.
std::vector<Batch*> g_open;

PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;
PyObject* g_call_soon = nullptr;
PyObject* g_call_soon_threadsafe = nullptr;

// Looked up once per process; false with the Python error set.
bool intern_names() noexcept {
    auto intern = [](PyObject*& cell, const char* name) { return cell || (cell = PyUnicode_InternFromString(name)); };
    return intern(g_set_result, "set_result") && intern(g_set_exception, "set_exception") &&
           intern(g_call_soon, "call_soon") && intern(g_call_soon_threadsafe, "call_soon_threadsafe");
}

// The value of a read that waited, made on the loop's thread as its future
// takes it; false for an exception to set instead. Empty when nothing can
// be made at all.
Ref outcome_of(const Pending& p, bool& success) noexcept {
    success = false;
    if (!p.end) {
        Ref failure = bridge_failure_exception();
        return failure ? failure : fetch_exception();
    }
    if (!p.end->ok()) {
        set_pyerr(p.end->error());
        return fetch_exception();
    }
    Ref value = stream_outcome_to_python(p.end->value(), *p.claim);
    if (!value) return fetch_exception();
    success = true;
    return value;
}

constexpr const char* kBatchCapsule = "corvane.ready_future.batch";

// future.set_result(value) (or set_exception), and the claim told how it
// went. The future refuses it when it was cancelled or completed by
// someone else; a failure after the future stored the value still counts
// as taken: the event must not come out twice. A future that takes its
// value without being awaited at once is tied to its read first, so that
// whatever becomes of it, the claim hears of it; one that cannot be tied
// holds its event as a plain future would.
enum class Then { Awaited, Kept };
void take(Pending& p, Then then) noexcept {
    bool success = true;
    Ref value = p.value ? p.value : outcome_of(p, success);
    if (!value) {
        PyErr_Clear();
        p.claim->give_up();
        return;
    }
    // An exception in place of the event: the event, if any, goes back.
    if (!success) p.claim->give_up();
    if (then == Then::Kept && !p.tied && !tie_to_read(p.future.get(), p.claim)) {
        PyErr_Clear();
        then = Then::Awaited;
    }
    PyObject* complete = success ? g_set_result : g_set_exception;
    Ref r(PyObject_CallMethodObjArgs(p.future.get(), complete, value.get(), nullptr));
    bool taken = static_cast<bool>(r);
    if (!taken) {
        taken = future_holds(p.future.get(), value.get());
        PyErr_Clear();
    }
    if (!taken) {
        p.claim->give_up();
        return;
    }
    p.claim->handed_over();
    if (then == Then::Awaited) p.claim->outcome_read();  // the await hands it over at its first step
}

// Each event goes back to its own place in its queue, whatever the order.
void give_back_untaken(std::vector<Pending>& pending) noexcept {
    for (Pending& p : pending) p.claim->give_up();
    pending.clear();
}

// The loop's callback for one batch, at the step after the batch's.
PyObject* complete_batch(PyObject* capsule, PyObject*) {
    EntryScope scope;
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
    if (!batch) return nullptr;
    std::erase(g_open, batch);
    // Taken out first: completing a future may run Python code, which may
    // make futures of a new batch.
    std::vector<Pending> pending = std::exchange(batch->pending, {});
    for (Pending& p : pending) take(p, Then::Kept);
    Py_RETURN_NONE;
}

PyMethodDef complete_batch_def = {"ReadyFutures", complete_batch, METH_NOARGS, nullptr};

// A batch whose callback never ran: its loop was closed first.
void drop_batch(PyObject* capsule) {
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
    if (!batch) return;
    std::erase(g_open, batch);
    give_back_untaken(batch->pending);
    delete batch;
}

// The open batch of `loop`, or null.
Batch* find_batch(PyObject* loop) noexcept {
    for (Batch* b : g_open)
        if (b->loop == loop) return b;
    return nullptr;
}

// A new batch of `loop`, not yet open: the capsule that `callback` holds
// owns it. False with the Python error set.
struct NewBatch {
    Batch* batch = nullptr;
    Ref callback;
};
bool make_batch(PyObject* loop, NewBatch& out) {
    g_open.reserve(g_open.size() + 1);  // the only step that may throw
    auto owned = std::make_unique<Batch>();
    owned->loop = loop;
    owned->make_kwargs = loop_kwargs(loop);
    if (!owned->make_kwargs) return false;
    Ref capsule(PyCapsule_New(owned.get(), kBatchCapsule, drop_batch));
    if (!capsule) return false;
    out.batch = owned.release();  // the capsule owns it now
    out.callback = Ref(PyCFunction_New(&complete_batch_def, capsule.get()));
    return static_cast<bool>(out.callback);
}

// Opens `fresh` and asks the loop to run it at its coming step. It is open
// before it is scheduled: a thread that hands it to the loop may let others
// run meanwhile, and what they add must come after what was there first.
// False with the Python error set when the loop refuses; what joined it
// goes back as it goes.
bool open_and_schedule(PyObject* loop, NewBatch& fresh, bool on_loop_thread) {
    PyObject* schedule = on_loop_thread ? g_call_soon : g_call_soon_threadsafe;
    Ref handle(PyObject_CallMethodObjArgs(loop, schedule, fresh.callback.get(), nullptr));
    if (handle) return true;
    std::erase(g_open, fresh.batch);
    return false;
}

// The batch of `loop`'s coming step, made and scheduled on first use, on
// the loop's own thread: its step cannot come before the caller is done.
// Null with the Python error set on failure.
Batch* open_batch(PyObject* loop) {
    if (Batch* b = find_batch(loop)) return b;
    NewBatch fresh;
    if (!make_batch(loop, fresh)) return nullptr;
    g_open.push_back(fresh.batch);
    return open_and_schedule(loop, fresh, true) ? fresh.batch : nullptr;
}

// The entry of `future` taken out of its batch, or false. The newest
// first: a future is usually awaited or cancelled as soon as it is made.
bool take_out(PyObject* future, Pending& out) noexcept {
    for (Batch* batch : g_open) {
        auto& pending = batch->pending;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->future.get() != future) continue;
            out = std::move(*it);
            pending.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

}  // namespace

bool take_ready_value_now(PyObject* future) noexcept {
    Pending p;
    // Out of the batch while it is completed, which runs Python code that
    // may make more ready futures.
    if (!take_out(future, p)) return false;
    take(p, Then::Awaited);
    return true;
}

void forget_ready_value(PyObject* future) noexcept {
    Pending p;
    if (take_out(future, p)) p.claim->give_up();
}

Ref ready_event_future(PyObject* loop, PyObject* value, std::shared_ptr<EventClaim> claim) noexcept {
    auto refuse = [&claim]() noexcept {
        claim->give_up();
        return Ref();
    };
    try {
        if (!intern_names()) return refuse();
        Batch* batch = open_batch(loop);
        if (!batch) return refuse();
        // Made on the loop's thread, where nothing else completes its step.
        Ref future = new_event_future(batch->make_kwargs.get());
        if (!future) return refuse();
        batch->pending.push_back(Pending{future, Ref::borrow(value), claim, {}, false});
        return future;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return refuse();
    }
}

namespace {

// The settled reads `take` gives join `batch`. Runs no Python code.
void add_settled(Batch& batch, const TakeSettled& take_settled) {
    std::vector<std::shared_ptr<WaitingRead>> settled = take_settled();
    for (auto& read : settled) {
        Ref future = read->future.take();
        if (future) {
            try {
                batch.pending.push_back(Pending{std::move(future), {}, read->claim, std::move(read->end), true});
                continue;
            } catch (const std::bad_alloc&) {
                // Lost as if given up: its event goes back.
            }
        }
        read->claim->give_up();
    }
}

}  // namespace

bool join_next_step(PyObject* loop, bool on_loop_thread, const TakeSettled& take_settled) noexcept {
    try {
        if (!intern_names()) return false;
        // Filled before it is scheduled, never after: from another thread
        // the loop may run a batch as soon as it is handed over.
        if (Batch* open = find_batch(loop)) {
            add_settled(*open, take_settled);
            return true;
        }
        NewBatch fresh;
        if (!make_batch(loop, fresh)) return false;
        // Making it ran Python code, during which another batch may have
        // opened: the reads join that one, after what it holds.
        if (Batch* open = find_batch(loop)) {
            add_settled(*open, take_settled);
            return true;
        }
        g_open.push_back(fresh.batch);
        add_settled(*fresh.batch, take_settled);
        return open_and_schedule(loop, fresh, on_loop_thread);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace corvane::py
