// The futures of one loop step: one batch per loop step, completed by a
// single callback at the next step, for the futures nobody awaited
// directly; an await takes its future's value without waiting for that
// step. Reads that were ready at once bring their value; reads that waited
// bring their outcome, made into a value as the future takes it, on the
// loop's thread.
//
// The batch's futures are held by a Python list that the callback owns,
// where the garbage collector sees them: a loop dropped without close(),
// whose ready queue still holds the callback, is collected with its
// futures as asyncio collects any other, and the batch's reads step aside
// as it goes.

#include "py/events/ready_future.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/events/future.hpp"
#include "py/events/room.hpp"
#include "py/events/stream.hpp"
#include "py/future_result.hpp"
#include "py/gil.hpp"
#include "py/loop_closed.hpp"

namespace corvane::py {

namespace {

// One future, by its slot in the batch's list, and what it is to take:
// `value`, or, when that is empty, the outcome `end` of the read that
// waited for it.
struct Pending {
    Py_ssize_t slot = 0;
    Ref value;
    std::shared_ptr<EventClaim> claim;  // null once taken out: a gap
    std::optional<StreamResult> end;
    bool tied = false;  // the future holds its claim already
};

// The list the batch's callback owns: the batch's capsule, the arguments
// to make futures of the loop with, then the futures.
constexpr Py_ssize_t kCapsuleSlot = 0;
constexpr Py_ssize_t kMakeKwargsSlot = 1;

// The ready futures made for one loop during one of its steps. A future
// taken out leaves a gap rather than moving those after it, and is found by
// its entry in `place`: programs await or cancel a step's futures in any
// order, oldest first most often, and each must cost O(1). Gaps at the end
// go at once; the others once they are as many as the futures left, so
// that however a program takes its reads out (a sliding window of them,
// say), the batch holds at most about twice the futures still in it.
struct Batch {
    PyObject* loop = nullptr;      // compared only
    PyObject* held = nullptr;      // borrowed: the list, which owns the batch through its capsule
    std::vector<Pending> pending;  // in the order the futures joined
    std::unordered_map<const PyObject*, std::size_t> place;  // a future's index in `pending`
    std::size_t gaps = 0;
};

// Batches whose callback has not run yet. Guarded by the interpreter lock.
std::vector<Batch*> g_open;

PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;
PyObject* g_call_soon = nullptr;
PyObject* g_call_soon_threadsafe = nullptr;

// The future in `slot` of the batch, or empty once it is gone (taken out,
// or its list cleared by the garbage collector). Sets no error.
Ref future_in(const Batch& batch, Py_ssize_t slot) noexcept try {
    if (slot >= PyList_Size(batch.held)) {
        PyErr_Clear();
        return {};
    }
    PyObject* future = PyList_GetItem(batch.held, slot);
    if (!future || future == Py_None) {
        PyErr_Clear();
        return {};
    }
    return Ref::borrow(future);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Looked up once per process; false with the Python error set.
bool intern_names() noexcept try {
    auto intern = [](PyObject*& cell, const char* name) { return cell || (cell = PyUnicode_InternFromString(name)); };
    return intern(g_set_result, "set_result") && intern(g_set_exception, "set_exception") &&
           intern(g_call_soon, "call_soon") && intern(g_call_soon_threadsafe, "call_soon_threadsafe");
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// The value of a read that waited, made on the loop's thread as its future
// takes it; false for an exception to set instead. Empty when nothing can
// be made at all.
Ref outcome_of(const Pending& p, bool& success) noexcept try {
    success = false;
    if (!p.end) return {};
    if (!p.end->ok()) {
        set_pyerr(p.end->error());
        return fetch_exception();
    }
    Ref value = stream_outcome_to_python(p.end->value(), *p.claim);
    if (!value) return fetch_exception();
    success = true;
    return value;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

constexpr const char* kBatchCapsule = "corvane.ready_future.batch";

// future.set_result(value) (or set_exception), and the claim told how it
// went. The future refuses it when it was cancelled or completed by
// someone else; a failure after the future stored the value still counts
// as taken: the event must not come out twice. A future that takes its
// value without being awaited at once is tied to its read first, so that
// whatever becomes of it, the claim hears of it; one that cannot be tied
// holds its event as a plain future would. The claim counts the event
// handed over before the future runs any code: code that reads the future
// meanwhile (from its callbacks' scheduling) reads the event, rather than
// sending it back while the future holds it.
//
// What is returned is an exception that code the future ran raised after
// it stored the value and that must not be swallowed (a signal handler's
// KeyboardInterrupt, say), for the caller to raise once its work is done;
// nothing otherwise, with no error left set.
enum class Then { Awaited, Kept };
Ref take(Pending& p, PyObject* future, Then then) noexcept try {
    bool success = true;
    Ref value = p.value ? p.value : outcome_of(p, success);
    if (!value) {
        PyErr_Clear();
        p.claim->give_up();
        return {};
    }
    // An exception in place of the event: the event, if any, goes back.
    if (!success) p.claim->give_up();
    if (then == Then::Kept && !p.tied && !tie_to_read(future, p.claim)) {
        PyErr_Clear();
        then = Then::Awaited;
    }
    PyObject* complete = success ? g_set_result : g_set_exception;
    p.claim->handed_over();
    Ref r(PyObject_CallMethodObjArgs(future, complete, value.get(), nullptr));
    Ref raised;
    if (!r) {
        raised = fetch_exception();
        if (!future_holds(future, value.get())) {
            p.claim->refused();
            return {};
        }
        if (raised && PyObject_IsInstance(raised.get(), PyExc_Exception) == 1) raised = Ref();
        PyErr_Clear();
    }
    if (then == Then::Awaited) {
        // The await hands it over at its first step, unless this raises
        // first: then the future keeps it unread, tied to its read like
        // any other.
        if (!raised)
            p.claim->outcome_read();
        else if (!p.tied && !tie_to_read(future, p.claim))
            PyErr_Clear();
    }
    return raised;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Each event goes back to its own place in its queue, whatever the order.
void give_back_untaken(std::vector<Pending>& pending) noexcept try {
    for (Pending& p : pending)
        if (p.claim) p.claim->give_up();
    pending.clear();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// The batch the list of a batch's callback owns, or null.
Batch* batch_of(PyObject* held) noexcept try {
    PyObject* capsule =
        PyList_Check(held) && PyList_Size(held) > kCapsuleSlot ? PyList_GetItem(held, kCapsuleSlot) : nullptr;
    auto* batch = capsule ? static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule)) : nullptr;
    if (!batch) PyErr_Clear();
    return batch;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// The loop's callback for one batch, at the step after the batch's. It
// may run twice when the batch was scheduled twice; the second run finds
// nothing to do.
PyObject* complete_batch(PyObject* held, PyObject*) {
    EntryScope scope;
    Batch* batch = batch_of(held);
    if (!batch) Py_RETURN_NONE;
    std::erase(g_open, batch);
    // Taken out first: completing a future may run Python code, which may
    // make futures of a new batch.
    std::vector<Pending> pending = std::exchange(batch->pending, {});
    batch->place = {};
    batch->gaps = 0;
    std::vector<Ref> futures;
    try {
        futures.reserve(pending.size());
    } catch (const std::bad_alloc&) {
        give_back_untaken(pending);
        return PyErr_NoMemory();
    }
    for (Pending& p : pending) futures.push_back(p.claim ? future_in(*batch, p.slot) : Ref());
    // The list holds no future from here on: whoever still holds the
    // callback (a thread still returning from handing it over, say) keeps
    // no future alive once it is done.
    if (PyList_SetSlice(held, kMakeKwargsSlot + 1, PyList_Size(held), nullptr) < 0) PyErr_Clear();
    // An exception that must come out (Ctrl-C's) does so once every
    // future of the batch has its outcome: the loop raises it as it would
    // from any callback.
    // A batch may hold every read a close ended, and a loop may complete
    // futures in C code that never lets the interpreter lock go (uvloop
    // does): other threads get it between futures. Nothing else holds the
    // batch's futures or entries by now.
    InterpreterLockSharing sharing;
    Ref raised;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!sharing.between_units()) {
            // The interpreter is exiting, and waits for this: nobody awaits
            // the rest any more, and what they took goes back.
            for (std::size_t j = i; j < pending.size(); ++j)
                if (pending[j].claim) pending[j].claim->give_up();
            break;
        }
        if (!pending[i].claim) continue;
        if (!futures[i]) {
            pending[i].claim->give_up();
            continue;
        }
        Ref r = take(pending[i], futures[i].get(), Then::Kept);
        if (r && !raised) raised = std::move(r);
    }
    if (raised) {
        restore_exception(std::move(raised));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef complete_batch_def = {"ReadyFutures", complete_batch, METH_NOARGS, nullptr};

// A batch whose callback never ran: its loop was closed or collected
// first. Its list may be half cleared by now: only the claims are used.
void drop_batch(PyObject* capsule) {
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
    if (!batch) {
        PyErr_Clear();
        return;
    }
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

// A new batch of `loop`, not yet open: the list that `callback` holds owns
// it. False with the Python error set.
struct NewBatch {
    Batch* batch = nullptr;
    Ref callback;
};
bool make_batch(PyObject* loop, NewBatch& out) {
    make_room(g_open, 1);  // the only step that may throw
    auto owned = std::make_unique<Batch>();
    owned->loop = loop;
    Ref make_kwargs = loop_kwargs(loop);
    if (!make_kwargs) return false;
    Ref capsule(PyCapsule_New(owned.get(), kBatchCapsule, nullptr));
    if (!capsule) return false;
    Ref held(PyList_New(0));
    if (!held || PyList_Append(held.get(), capsule.get()) < 0 || PyList_Append(held.get(), make_kwargs.get()) < 0)
        return false;
    // Owned by the list from here on.
    if (PyCapsule_SetDestructor(capsule.get(), drop_batch) < 0) return false;
    owned->held = held.get();
    out.batch = owned.release();
    out.callback = Ref(PyCFunction_New(&complete_batch_def, held.get()));
    return static_cast<bool>(out.callback);
}

// Adds `future`, to take what `entry` says, after every future of
// `batch`. False with the Python error set; throws std::bad_alloc. Either
// way nothing was added.
bool join(Batch& batch, PyObject* future, Pending entry) {
    make_room(batch.pending, 1);
    const auto [at, added] = batch.place.try_emplace(future, batch.pending.size());
    // Never twice in one batch: each read has a future of its own.
    if (!added) at->second = batch.pending.size();
    entry.slot = PyList_Size(batch.held);
    if (PyList_Append(batch.held, future) < 0) {
        batch.place.erase(at);
        return false;
    }
    batch.pending.push_back(std::move(entry));
    return true;
}

// Drops the gaps at the end of the batch and their slots in its list, so
// that reads made and given up within one step grow neither.
void trim(Batch& batch) noexcept try {
    while (!batch.pending.empty() && !batch.pending.back().claim) {
        batch.pending.pop_back();
        --batch.gaps;
    }
    const Py_ssize_t keep = batch.pending.empty() ? kMakeKwargsSlot + 1 : batch.pending.back().slot + 1;
    const Py_ssize_t size = PyList_Size(batch.held);
    if (size > keep && PyList_SetSlice(batch.held, keep, size, nullptr) < 0) PyErr_Clear();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Fewer gaps than this are never worth a pass.
constexpr std::size_t kFewestGapsCompacted = 64;

// Drops every gap of the batch once they are as many as its futures: a
// pass over what is left, which the gaps made since the last pass pay for.
// Left as it is when the list cannot be remade.
void compact(Batch& batch) noexcept try {
    if (batch.gaps < kFewestGapsCompacted || 2 * batch.gaps < batch.pending.size()) return;
    const Py_ssize_t first = kMakeKwargsSlot + 1;
    Ref futures(PyList_New(static_cast<Py_ssize_t>(batch.pending.size() - batch.gaps)));
    if (!futures) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t at = 0;
    for (const Pending& p : batch.pending) {
        if (!p.claim) continue;
        Ref future = future_in(batch, p.slot);
        // A list the garbage collector is clearing: the batch goes with it.
        if (!future) return;
        PyList_SetItem(futures.get(), at++, future.release());
    }
    if (PyList_SetSlice(batch.held, first, PyList_Size(batch.held), futures.get()) < 0) {
        PyErr_Clear();
        return;
    }
    std::erase_if(batch.pending, [](const Pending& p) { return !p.claim; });
    batch.gaps = 0;
    for (std::size_t i = 0; i < batch.pending.size(); ++i) {
        Pending& p = batch.pending[i];
        p.slot = first + static_cast<Py_ssize_t>(i);
        if (auto it = batch.place.find(PyList_GetItem(batch.held, p.slot)); it != batch.place.end()) it->second = i;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Asks the loop to run `fresh` at its coming step. False with the Python
// error set when the loop refuses; the batch is no longer open then.
bool schedule(PyObject* loop, NewBatch& fresh, bool on_loop_thread) {
    PyObject* method = on_loop_thread ? g_call_soon : g_call_soon_threadsafe;
    Ref handle(PyObject_CallMethodObjArgs(loop, method, fresh.callback.get(), nullptr));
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
    return schedule(loop, fresh, true) ? fresh.batch : nullptr;
}

// The entry of `future` taken out of its batch, or false; the batch no
// longer holds the future.
bool take_out(PyObject* future, Pending& out) noexcept try {
    for (Batch* batch : g_open) {
        const auto at = batch->place.find(future);
        if (at == batch->place.end()) continue;
        Pending& entry = batch->pending[at->second];
        // A list the garbage collector is clearing holds it no more: the
        // batch goes with it, and gives its event back then.
        if (future_in(*batch, entry.slot).get() != future) return false;
        batch->place.erase(at);
        out = std::move(entry);
        entry.claim = nullptr;
        ++batch->gaps;
        if (PyList_SetItem(batch->held, out.slot, Py_NewRef(Py_None)) < 0) PyErr_Clear();
        trim(*batch);
        compact(*batch);
        return true;
    }
    return false;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace

ReadyTaken take_ready_value_now(PyObject* future) noexcept try {
    Pending p;
    // Out of the batch while it is completed, which runs Python code that
    // may make more ready futures.
    if (!take_out(future, p)) return ReadyTaken::No;
    Ref raised = take(p, future, Then::Awaited);
    if (!raised) return ReadyTaken::Yes;
    restore_exception(std::move(raised));
    return ReadyTaken::Raised;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void forget_ready_value(PyObject* future) noexcept try {
    Pending p;
    if (take_out(future, p)) p.claim->give_up();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref ready_event_future(PyObject* loop, PyObject* value, std::shared_ptr<EventClaim> claim) noexcept try {
    auto refuse = [&claim]() {
        claim->give_up();
        return Ref();
    };
    try {
        if (!intern_names()) return refuse();
        Batch* batch = open_batch(loop);
        if (!batch) return refuse();
        // Made on the loop's thread, where nothing else completes its step.
        Ref future = new_event_future(PyList_GetItem(batch->held, kMakeKwargsSlot));
        if (!future) return refuse();
        if (!join(*batch, future.get(), Pending{0, Ref::borrow(value), claim, {}, false})) return refuse();
        return future;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return refuse();
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

namespace {

// The served reads `take` gives join `batch`. Runs no Python code.
void add_served(Batch& batch, const TakeServed& take_served) {
    std::vector<ServedRead> served = take_served();
    for (auto& read : served) {
        if (read.future) {
            try {
                if (join(batch, read.future.get(), Pending{0, {}, read.claim, std::move(read.end), true})) continue;
                PyErr_Clear();
            } catch (const std::bad_alloc&) {
                // Lost as if given up: its event goes back.
            }
        }
        // Its caller let go of it: what it took goes back.
        read.claim->give_up();
    }
}

}  // namespace

Joined join_next_step(PyObject* loop, bool on_loop_thread, const TakeServed& take_served) noexcept try {
    try {
        if (!intern_names()) return Joined::Refused;
        if (Batch* open = find_batch(loop)) {
            add_served(*open, take_served);
            return Joined::Yes;
        }
        NewBatch fresh;
        if (!make_batch(loop, fresh)) return Joined::Refused;
        g_open.push_back(fresh.batch);
        if (!on_loop_thread) {
            // Filled before it is scheduled, never after: from another
            // thread the loop may run a batch as soon as it is handed over.
            add_served(*fresh.batch, take_served);
            return schedule(loop, fresh, false) ? Joined::Yes : Joined::Refused;
        }
        // On the loop's own thread nothing runs the batch before this call
        // returns to the loop, so it is scheduled first, and filled only
        // once the loop took it: a refusal leaves the reads where they are.
        if (schedule(loop, fresh, true)) {
            add_served(*fresh.batch, take_served);
            return Joined::Yes;
        }
        // Code that call_soon ran raised (a signal handler, say), which
        // says nothing of the loop: the exception is put aside, and the
        // batch handed over again, unless the loop is closed. A batch the
        // first call did schedule as well runs twice, the second time with
        // nothing to do.
        Ref raised = fetch_exception();
        if (loop_is_closed(loop)) {
            restore_exception(std::move(raised));
            return Joined::Refused;
        }
        g_open.push_back(fresh.batch);
        if (!schedule(loop, fresh, true)) {
            PyErr_Clear();
            restore_exception(std::move(raised));
            return Joined::Refused;
        }
        add_served(*fresh.batch, take_served);
        restore_exception(std::move(raised));
        return PyErr_Occurred() ? Joined::YesButRaised : Joined::Yes;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Joined::Refused;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
