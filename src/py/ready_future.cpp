// Futures for values that are ready at once: a subclass of asyncio.Future
// whose await takes its value without waiting for a loop step, and one
// batch per loop step, completed by a single callback at the next step, for
// the futures nobody awaited directly.

#include "py/ready_future.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "py/future_result.hpp"
#include "py/gil.hpp"

namespace corvane::py {

namespace {

// One future and what it is to take.
struct Pending {
    Ref future;
    Ref value;
    std::unique_ptr<Delivery> keep;  // reset once the future has taken the value
};

// The ready futures made for one loop during one of its steps.
struct Batch {
    PyObject* loop = nullptr;  // compared only: the callback's handle keeps the loop alive
    Ref make_kwargs;           // {"loop": loop}, to make each future with
    std::vector<Pending> pending;
};

// Batches whose callback has not run yet. Guarded by the interpreter lock.
std::vector<Batch*> g_open;

PyObject* g_future_type = nullptr;
unaryfunc g_future_await = nullptr;  // asyncio.Future's own
PyObject* g_no_args = nullptr;
PyObject* g_set_result = nullptr;
PyObject* g_call_soon = nullptr;

constexpr const char* kBatchCapsule = "corvane.ready_future.batch";

// future.set_result(value); false, with nothing set, when the future
// refuses it (cancelled, or completed by someone else). A failure after the
// future stored the value still counts as taken: it must not come out twice.
bool take(Pending& p) noexcept {
    Ref r(PyObject_CallMethodObjArgs(p.future.get(), g_set_result, p.value.get(), nullptr));
    if (!r) {
        const bool held = future_holds(p.future.get(), p.value.get());
        PyErr_Clear();
        if (!held) return false;
    }
    p.keep.reset();
    return true;
}

// What was not taken goes back newest first, so it comes out again in the
// order it was taken.
void give_back_untaken(std::vector<Pending>& pending) noexcept {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (it->keep) it->keep->give_back();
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
    for (Pending& p : pending) take(p);
    give_back_untaken(pending);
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

// Awaiting a future still in a batch takes its value at once.
void take_now(PyObject* future) noexcept {
    for (Batch* batch : g_open) {
        auto& pending = batch->pending;
        // The newest first: a future is usually awaited as soon as made.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->future.get() != future) continue;
            // Out of the batch while it is completed, which runs Python
            // code that may make more ready futures.
            const auto place = static_cast<std::size_t>(std::distance(pending.begin(), std::next(it).base()));
            Pending p = std::move(pending[place]);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(place));
            if (take(p)) return;
            // Refused (cancelled first): back in its place, for the batch
            // to give the value back in order; given back here when the
            // batch is gone or has no room.
            if (std::find(g_open.begin(), g_open.end(), batch) != g_open.end()) {
                try {
                    const auto at = std::min(place, batch->pending.size());
                    batch->pending.insert(batch->pending.begin() + static_cast<std::ptrdiff_t>(at), std::move(p));
                    return;
                } catch (const std::bad_alloc&) {
                }
            }
            if (p.keep) p.keep->give_back();
            return;
        }
    }
}

PyObject* ready_future_await(PyObject* self) {
    EntryScope scope;
    take_now(self);
    return g_future_await(self);
}

PyType_Slot future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(ready_future_await)},
    {0, nullptr},
};

// Named as asyncio's own, so that it shows as any other future does.
PyType_Spec future_spec = {"corvane._corvane.Future", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                           future_slots};

// Made once per process; false with the Python error set on failure.
bool make_future_type() noexcept {
    if (g_future_type) return true;
    if (!g_set_result && !(g_set_result = PyUnicode_InternFromString("set_result"))) return false;
    if (!g_call_soon && !(g_call_soon = PyUnicode_InternFromString("call_soon"))) return false;
    if (!g_no_args && !(g_no_args = PyTuple_New(0))) return false;
    Ref asyncio(PyImport_ImportModule("asyncio"));
    Ref base(asyncio ? PyObject_GetAttrString(asyncio.get(), "Future") : nullptr);
    if (!base) return false;
    if (!PyType_Check(base.get())) {
        PyErr_SetString(PyExc_TypeError, "asyncio.Future is not a class");
        return false;
    }
    auto* await_slot = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(base.get()), Py_am_await);
    if (!await_slot) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "asyncio.Future cannot be awaited");
        return false;
    }
    Ref bases(PyTuple_Pack(1, base.get()));
    if (!bases) return false;
    PyObject* type = PyType_FromSpecWithBases(&future_spec, bases.get());
    if (!type) return false;
    g_future_await = reinterpret_cast<unaryfunc>(await_slot);
    g_future_type = type;
    return true;
}

}  // namespace

Ref ready_future(PyObject* loop, PyObject* value, std::unique_ptr<Delivery> keep) noexcept {
    auto refuse = [&keep]() noexcept {
        if (keep) keep->give_back();
        return Ref();
    };
    try {
        if (!make_future_type()) return refuse();
        Batch* batch = open_batch(loop);
        if (!batch) return refuse();
        Ref future(PyObject_Call(g_future_type, g_no_args, batch->make_kwargs.get()));
        if (!future) return refuse();
        Pending p{future, Ref::borrow(value), std::move(keep)};
        try {
            batch->pending.push_back(std::move(p));
        } catch (const std::bad_alloc&) {
            keep = std::move(p.keep);
            throw;
        }
        return future;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return refuse();
    }
}

}  // namespace corvane::py
