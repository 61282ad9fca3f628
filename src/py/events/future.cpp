// The future type of EventSub.next(): a subclass of asyncio.Future with its
// own cancel(), await and outcome. Every read, ready at once (see
// ready_future.cpp) or one that had to wait, keeps its event in a claim,
// which decides whether the event was read or goes back; a future that may
// hold the event unread keeps the claim in its attributes.

#include "py/events/future.hpp"

#include <new>
#include <utility>

#include "py/events/ready_future.hpp"
#include "py/gil.hpp"

namespace corvane::py {

namespace {

PyObject* g_future_type = nullptr;
unaryfunc g_base_await = nullptr;   // asyncio.Future's own
PyObject* g_base_cancel = nullptr;  // asyncio.Future.cancel
PyObject* g_base_result = nullptr;  // asyncio.Future.result
PyObject* g_base_exception = nullptr;
PyObject* g_base_cancelled = nullptr;
PyObject* g_claim_name = nullptr;  // the attribute that holds a read's claim
PyObject* g_no_args = nullptr;
PyObject* g_await_type = nullptr;

constexpr const char* kClaimCapsule = "corvane.event_future.claim";

using SharedClaim = std::shared_ptr<EventClaim>;

// The future is freed: its event goes back now, not when the last of the
// claim's other holders lets go of it, which may be a thread that served
// the read and has yet to leave the stream.
void drop_claim(PyObject* capsule) {
    auto* claim = static_cast<SharedClaim*>(PyCapsule_GetPointer(capsule, kClaimCapsule));
    if (claim && *claim) (*claim)->future_gone();
    delete claim;
}

// The claim tied to the future, or null (a ready value its await took at
// once, or one still waiting for the loop's next step). Read from the
// future's own attributes, where no miss raises.
SharedClaim claim_of(PyObject* future) noexcept try {
    Ref attributes(PyObject_GenericGetDict(future, nullptr));
    PyObject* capsule = attributes ? PyDict_GetItemWithError(attributes.get(), g_claim_name) : nullptr;
    auto* claim = capsule ? static_cast<SharedClaim*>(PyCapsule_GetPointer(capsule, kClaimCapsule)) : nullptr;
    if (!claim) {
        PyErr_Clear();
        return nullptr;
    }
    return *claim;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// What a future whose event went back answers instead of the event: it
// reads as cancelled, as a future whose read was cancelled does, since the
// event is read again from the subscription and giving it here too would
// give it twice.
PyObject* refuse_event_gone() {
    PyErr_Clear();
    Ref asyncio(PyImport_ImportModule("asyncio"));
    Ref cancelled(asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr);
    if (cancelled) PyErr_SetString(cancelled.get(), "this read was stopped and its event went back to the queue");
    return nullptr;
}

// --- the await ---

// Wraps asyncio's own iterator of the future, to see how the await ends:
// with the value read, or with an exception thrown into it while the
// future already held the event.
// An await counts with its claim from its first wait on: one made and
// never iterated waits for nothing.
enum class AwaitState { Fresh, Waiting, Over };

struct AwaitObject {
    PyObject_HEAD PyObject* future;
    PyObject* inner;
    SharedClaim* claim;
    AwaitState state;
};

AwaitObject* as_await(PyObject* self) { return reinterpret_cast<AwaitObject*>(self); }

iternextfunc inner_next(PyObject* inner) {
    return reinterpret_cast<iternextfunc>(PyType_GetSlot(Py_TYPE(inner), Py_tp_iternext));
}

// The await as it is, or null with an error set once it has been cleared
// (by the garbage collector, in a cycle).
AwaitObject* live_await(PyObject* self) {
    AwaitObject* a = as_await(self);
    if (a->inner && a->claim) return a;
    PyErr_SetString(PyExc_RuntimeError, "this await is over");
    return nullptr;
}

// Whether the future is done; a failure to tell counts as not done.
bool future_done(PyObject* future) {
    Ref done(PyObject_CallMethod(future, "done", nullptr));
    const int truth = done ? PyObject_IsTrue(done.get()) : 0;
    return truth == 1;
}

// The claim hears how an await that has not ended yet ends: `end` with the
// reads the await's own task made (1 for a task's wake-up before the stop
// is thrown in, only if it waited).
template <class End>
void end_await(AwaitObject* a, End end) {
    if (a->state == AwaitState::Over) return;
    if (a->state == AwaitState::Fresh) (*a->claim)->await_began();
    const int own_reads = a->state == AwaitState::Waiting ? 1 : 0;
    a->state = AwaitState::Over;
    end(**a->claim, own_reads);
}

PyObject* await_next(PyObject* self) {
    AwaitObject* a = live_await(self);
    if (!a) return nullptr;
    PyObject* yielded = inner_next(a->inner)(a->inner);
    if (yielded) {
        if (a->state == AwaitState::Fresh) {
            a->state = AwaitState::Waiting;
            (*a->claim)->await_began();
        }
        return yielded;
    }
    // An error before the future is done is a misuse of this await (asked
    // twice while pending, say): nothing has ended yet.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        const bool done = future_done(a->future);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        if (!done) return nullptr;
    }
    // Finished, with the value or the future's exception: either way the
    // future's outcome reached the awaiting code, unless its event went
    // back when another await of the same future was stopped.
    end_await(a, [](EventClaim& claim, int) { claim.await_ended(); });
    if ((*a->claim)->went_back()) return refuse_event_gone();
    return nullptr;
}

PyObject* await_send(PyObject* self, PyObject* value) {
    if (value == Py_None) {
        PyObject* r = await_next(self);
        // An await that is over has nothing more to say.
        if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return r;
    }
    AwaitObject* a = live_await(self);
    return a ? PyObject_CallMethod(a->inner, "send", "(O)", value) : nullptr;
}

PyObject* await_throw(PyObject* self, PyObject* args) {
    AwaitObject* a = live_await(self);
    if (!a) return nullptr;
    // The task was cancelled after its future got the event and before it
    // ran again: the event goes back before the exception reaches its code,
    // unless other code read it meanwhile. The task's wake-up asked for the
    // outcome just before this.
    end_await(a, [](EventClaim& claim, int own_reads) { claim.await_stopped(own_reads); });
    Ref method(PyObject_GetAttrString(a->inner, "throw"));
    if (!method) return nullptr;
    return PyObject_Call(method.get(), args, nullptr);
}

PyObject* await_close(PyObject* self, PyObject*) {
    AwaitObject* a = live_await(self);
    if (!a) return nullptr;
    end_await(a, [](EventClaim& claim, int) { claim.await_stopped(0); });
    return PyObject_CallMethod(a->inner, "close", nullptr);
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_await(self)->future);
    Py_VISIT(as_await(self)->inner);
    return 0;
}

int await_clear(PyObject* self) {
    Py_CLEAR(as_await(self)->future);
    Py_CLEAR(as_await(self)->inner);
    return 0;
}

void await_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    await_clear(self);
    AwaitObject* a = as_await(self);
    // Let go of while it waited: stopped before it read anything.
    if (a->claim && a->state == AwaitState::Waiting)
        end_await(a, [](EventClaim& claim, int) { claim.await_stopped(0); });
    delete a->claim;
    auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", await_throw, METH_VARARGS, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_next)},
    {Py_tp_methods, await_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(await_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {0, nullptr},
};

// Made only by the future's await.
PyType_Spec await_spec = {
    "corvane._corvane.FutureIter", sizeof(AwaitObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    await_slots};

Ref new_await(PyObject* future, Ref inner, SharedClaim claim) {
    auto* held = new (std::nothrow) SharedClaim(std::move(claim));
    if (!held) {
        PyErr_NoMemory();
        return {};
    }
    auto* alloc =
        reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(g_await_type), Py_tp_alloc));
    PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(g_await_type), 0);
    if (!self) {
        delete held;
        return {};
    }
    AwaitObject* a = as_await(self);
    a->future = Py_NewRef(future);
    a->inner = inner.release();
    a->claim = held;
    a->state = AwaitState::Fresh;
    return Ref(self);
}

// --- the future's own slots ---

PyObject* event_future_await(PyObject* self) {
    EntryScope scope;
    // A ready value goes in now, so the await goes on without a loop step:
    // the future is done, and the await hands its outcome to the awaiting
    // code at its first step, with nothing in between to stop it.
    switch (take_ready_value_now(self)) {
        case ReadyTaken::Yes:
            return g_base_await(self);
        case ReadyTaken::Raised:
            return nullptr;
        case ReadyTaken::No:
            break;
    }
    SharedClaim claim = claim_of(self);
    if (!claim) return g_base_await(self);
    if (claim->went_back()) return refuse_event_gone();
    Ref inner(g_base_await(self));
    if (!inner) return nullptr;
    return new_await(self, std::move(inner), std::move(claim)).release();
}

PyObject* event_future_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
    EntryScope scope;
    const Py_ssize_t n = PyTuple_Size(args);
    Ref all(PyTuple_New(n + 1));
    if (!all) return nullptr;
    PyTuple_SetItem(all.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(all.get(), i + 1, Py_NewRef(PyTuple_GetItem(args, i)));
    Ref cancelled(PyObject_Call(g_base_cancel, all.get(), kwargs));
    if (!cancelled) return nullptr;
    // Only a future this call cancelled gives its event up: one that is
    // done already keeps what it holds.
    if (cancelled.get() == Py_True) {
        forget_ready_value(self);
        if (SharedClaim claim = claim_of(self)) claim->give_up();
    }
    return cancelled.release();
}

// asyncio.Future's own method `base` on the future, unless its event went
// back: then the future reads as cancelled.
PyObject* outcome_unless_gone(PyObject* self, PyObject* base, const SharedClaim& claim) {
    if (claim && claim->went_back()) return refuse_event_gone();
    return PyObject_CallFunctionObjArgs(base, self, nullptr);
}

// Whoever gets the event from result() has read it: it no longer goes
// back (a task's own wake-up asks too; see await_stopped).
PyObject* event_future_result(PyObject* self, PyObject*) {
    EntryScope scope;
    SharedClaim claim = claim_of(self);
    PyObject* result = outcome_unless_gone(self, g_base_result, claim);
    if (result && claim) claim->outcome_read();
    return result;
}

PyObject* event_future_exception(PyObject* self, PyObject*) {
    EntryScope scope;
    return outcome_unless_gone(self, g_base_exception, claim_of(self));
}

PyObject* event_future_cancelled(PyObject* self, PyObject*) {
    EntryScope scope;
    SharedClaim claim = claim_of(self);
    if (claim && claim->went_back()) Py_RETURN_TRUE;
    return PyObject_CallFunctionObjArgs(g_base_cancelled, self, nullptr);
}

PyMethodDef future_methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(event_future_cancel)),
     METH_VARARGS | METH_KEYWORDS, "Cancel the future and its read; an event the read took goes back first in line."},
    {"result", event_future_result, METH_NOARGS,
     "Return the result this future represents; cancelled once its event went back to the queue."},
    {"exception", event_future_exception, METH_NOARGS,
     "Return the exception that was set on this future; cancelled once its event went back to the queue."},
    {"cancelled", event_future_cancelled, METH_NOARGS,
     "Return True if the future was cancelled, or its event went back to the queue."},
    {nullptr, nullptr, 0, nullptr},
};

// A generator that delegates with `yield from` iterates the future the
// same way an await does.
PyType_Slot future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(event_future_await)},
    {Py_tp_iter, reinterpret_cast<void*>(event_future_await)},
    {Py_tp_methods, future_methods},
    {0, nullptr},
};

// Named as asyncio's own, so that it shows as any other future does.
PyType_Spec future_spec = {"corvane._corvane.Future", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                           future_slots};

// Made once per process; false with the Python error set on failure.
bool make_types() noexcept try {
    if (g_future_type) return true;
    if (!g_claim_name && !(g_claim_name = PyUnicode_InternFromString("_corvane_claim"))) return false;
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
    Ref cancel(PyObject_GetAttrString(base.get(), "cancel"));
    if (!cancel) return false;
    Ref result(PyObject_GetAttrString(base.get(), "result"));
    if (!result) return false;
    Ref exception(PyObject_GetAttrString(base.get(), "exception"));
    if (!exception) return false;
    Ref cancelled(PyObject_GetAttrString(base.get(), "cancelled"));
    if (!cancelled) return false;
    if (!g_await_type && !(g_await_type = PyType_FromSpec(&await_spec))) return false;
    Ref bases(PyTuple_Pack(1, base.get()));
    if (!bases) return false;
    PyObject* type = PyType_FromSpecWithBases(&future_spec, bases.get());
    if (!type) return false;
    g_base_await = reinterpret_cast<unaryfunc>(await_slot);
    g_base_cancel = cancel.release();
    g_base_result = result.release();
    g_base_exception = exception.release();
    g_base_cancelled = cancelled.release();
    g_future_type = type;
    return true;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace

Ref loop_kwargs(PyObject* loop) noexcept try {
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop) < 0) return {};
    return kwargs;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref new_event_future(PyObject* make_kwargs) noexcept try {
    if (!make_types()) return {};
    return Ref(PyObject_Call(g_future_type, g_no_args, make_kwargs));
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool tie_to_read(PyObject* future, std::shared_ptr<EventClaim> claim) noexcept try {
    auto* held = new (std::nothrow) SharedClaim(std::move(claim));
    if (!held) {
        PyErr_NoMemory();
        return false;
    }
    Ref capsule(PyCapsule_New(held, kClaimCapsule, drop_claim));
    if (!capsule) {
        delete held;
        return false;
    }
    return PyObject_SetAttr(future, g_claim_name, capsule.get()) == 0;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
