// Futures for events that are ready at once: one batch per loop step,
// completed by a single callback at the next step, for the futures nobody
// awaited directly; an await takes its future's value without waiting for
// that step.

#include "py/events/ready_future.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "py/events/future.hpp"
#include "py/future_result.hpp"
#include "py/gil.hpp"

namespace corvane::py {

namespace {

// One future and what it is to take.
struct Pending {
    Ref future;
    Ref value;
    std::shared_ptr<EventClaim> claim;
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
PyObject* g_call_soon = nullptr;

constexpr const char* kBatchCapsule = "corvane.ready_future.batch";

// future.set_result(value), and the claim told how it went. The future
// refuses it when it was cancelled or completed by someone else; a failure
// after the future stored the value still counts as taken: the event must
// not come out twice. A future that takes its value without being awaited
// at once is tied to its read first, so that whatever becomes of it,
// the claim hears of it; one that cannot be tied holds its event as a
// plain future would.
enum class Then { Awaited, Kept };
void take(Pending& p, Then then) noexcept {
    if (then == Then::Kept && !tie_to_read(p.future.get(), p.claim)) {
        PyErr_Clear();
        then = Then::Awaited;
    }
    Ref r(PyObject_CallMethodObjArgs(p.future.get(), g_set_result, p.value.get(), nullptr));
    bool taken = static_cast<bool>(r);
    if (!taken) {
        taken = future_holds(p.future.get(), p.value.get());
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

// The batch of `loop`'s current step, made and scheduled on first use.
// Null with the Python error set on failure.
Batch* open_batch(PyObject* loop) {
    for (Batch* b : g_open)
        if (b->loop == loop) return b;
    g_open.reserve(g_open.size() + 1);  // the only step below that may throw
    auto owned = std::make_unique<Batch>();
    owned->loop = loop;
    owned->make_kwargs = Ref(PyDict_New());
    if (!owned->make_kwargs || PyDict_SetItemString(owned->make_kwargs.get(), "loop", loop) < 0) return nullptr;
    Batch* batch = owned.get();
    Ref capsule(PyCapsule_New(batch, kBatchCapsule, drop_batch));
    if (!capsule) return nullptr;
    static_cast<void>(owned.release());  // the capsule owns it now
    Ref callback(PyCFunction_New(&complete_batch_def, capsule.get()));
    if (!callback) return nullptr;
    Ref handle(PyObject_CallMethodObjArgs(loop, g_call_soon, callback.get(), nullptr));
    if (!handle) return nullptr;
    g_open.push_back(batch);
    return batch;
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
        if (!g_set_result && !(g_set_result = PyUnicode_InternFromString("set_result"))) return refuse();
        if (!g_call_soon && !(g_call_soon = PyUnicode_InternFromString("call_soon"))) return refuse();
        Batch* batch = open_batch(loop);
        if (!batch) return refuse();
        Ref future = new_event_future(batch->make_kwargs.get());
        if (!future) return refuse();
        batch->pending.push_back(Pending{future, Ref::borrow(value), claim});
        return future;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return refuse();
    }
}

}  // namespace corvane::py
