// A loop drops every timer it still holds when it closes or is collected.
// One far-off timer per loop, whose callback owns the loop's flag, looks at
// the loop as the timer is dropped: asyncio offers no other word of a
// close. A timer dropped while its loop is open (cancelled with the
// others, say, or fired by a loop whose clock jumps) raises nothing; its
// loop's later reads are watched afresh.

#include "py/events/loop_watch.hpp"

#include <unordered_map>

#include "py/ref.hpp"

namespace corvane::py {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

struct Watch {
    Ref loop;  // a weak reference: the timer must not keep its loop alive
    Flag closed;
};

// The watches in force, by loop; an entry goes when its loop drops the
// timer. Guarded by the interpreter lock; never destroyed, since capsules
// may be released as the interpreter ends.
std::unordered_map<PyObject*, Watch*>& watched() {
    static auto* loops = new std::unordered_map<PyObject*, Watch*>;
    return *loops;
}

constexpr const char* kWatchCapsule = "corvane.loop_watch";
// Further off than any loop runs: the timer is only ever dropped.
constexpr double kNever = 3.0e9;

// The watched loop, or empty once it has been collected.
Ref loop_of(const Watch& watch) {
    Ref loop(PyObject_CallNoArgs(watch.loop.get()));
    if (!loop) PyErr_Clear();
    if (loop.get() == Py_None) return {};
    return loop;
}

// Whether `loop` is closed; an error counts as open: raising the flag
// for an open loop would end its reads.
bool is_closed(PyObject* loop) {
    Ref closed(PyObject_CallMethod(loop, "is_closed", nullptr));
    const int truth = closed ? PyObject_IsTrue(closed.get()) : 0;
    PyErr_Clear();
    return truth == 1;
}

void timer_dropped(PyObject* capsule) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, kWatchCapsule))) {
        Ref loop = loop_of(*watch);
        if (!loop || is_closed(loop.get())) watch->closed->store(true);
        auto& loops = watched();
        for (auto it = loops.begin(); it != loops.end(); ++it) {
            if (it->second != watch) continue;
            loops.erase(it);
            break;
        }
        delete watch;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

PyObject* never_called(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef watch_def = {"LoopWatch", never_called, METH_NOARGS, nullptr};

// Schedules the timer of a new watch; false when the loop refuses it.
bool arm(PyObject* loop, Watch* watch) {
    Ref capsule(PyCapsule_New(watch, kWatchCapsule, timer_dropped));
    if (!capsule) {
        delete watch;
        return false;
    }
    Ref callback(PyCFunction_New(&watch_def, capsule.get()));
    Ref contextvars(PyImport_ImportModule("contextvars"));
    // An empty context: the timer must not keep the caller's context
    // variables alive for as long as the loop lives.
    Ref empty(contextvars ? PyObject_CallMethod(contextvars.get(), "Context", nullptr) : nullptr);
    Ref call_later(PyObject_GetAttrString(loop, "call_later"));
    Ref delay(PyFloat_FromDouble(kNever));
    Ref args(callback && delay ? PyTuple_Pack(2, delay.get(), callback.get()) : nullptr);
    Ref kwargs(PyDict_New());
    if (!empty || !call_later || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", empty.get()) < 0)
        return false;
    Ref handle(PyObject_Call(call_later.get(), args.get(), kwargs.get()));
    return static_cast<bool>(handle);
}

}  // namespace

LoopClosed watch_loop_close(PyObject* loop) noexcept {
    try {
        auto& loops = watched();
        if (auto it = loops.find(loop); it != loops.end()) {
            // A loop at the address of one collected meanwhile is another.
            if (loop_of(*it->second).get() == loop) return it->second->closed;
            loops.erase(it);
        }
        Ref weak(PyWeakref_NewRef(loop, nullptr));
        if (!weak) {
            PyErr_Clear();
            return nullptr;
        }
        auto* watch = new Watch{std::move(weak), std::make_shared<std::atomic<bool>>(false)};
        Flag flag = watch->closed;
        loops[loop] = watch;
        if (!arm(loop, watch)) {
            // The capsule, if made, was dropped with the watch entry: reads
            // of this loop just go unwatched.
            PyErr_Clear();
            loops.erase(loop);
            return nullptr;
        }
        return flag;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace corvane::py
