// A loop drops every timer it still holds when it closes or is collected.
// One far-off timer per loop, whose callback owns the loop's watch, looks
// at the loop as the timer is dropped: asyncio offers no other word of a
// close. A timer dropped while its loop is open (cancelled with the
// others, say, or fired by a loop whose clock jumps) closes nothing, and
// the watch is armed again by the loop's next read that waits, never from
// the drop itself: a clean-up that cancels every timer must not find a new
// one behind each it cancels. A loop that drops the timer as soon as it is
// made keeps no far-off timers at all, and is not asked again; its reads
// are still served, and its lane learns of a close when the loop refuses
// them.

#include "py/events/loop_watch.hpp"

#include <unordered_map>

#include "py/errors.hpp"
#include "py/loop_closed.hpp"
#include "py/ref.hpp"

namespace corvane::py {

namespace {

struct Watch {
    PyObject* loop;  // its key among the watches; compared only
    std::shared_ptr<LoopLane> lane;
    bool armed = false;        // a timer owns it
    bool arming = false;       // inside arm(): a drop now is the loop's refusal
    bool unwatchable = false;  // the loop keeps no far-off timer
};

// The watches in force, by loop; an entry goes when its loop closes or is
// collected. Guarded by the interpreter lock; never destroyed, since
// capsules may be released as the interpreter ends.
std::unordered_map<PyObject*, Watch*>& watched() {
    static auto* loops = new std::unordered_map<PyObject*, Watch*>;
    return *loops;
}

constexpr const char* kWatchCapsule = "corvane.loop_watch";
// Further off than any loop runs: the timer is only ever dropped.
constexpr double kNever = 3.0e9;

bool arm(PyObject* loop, Watch* watch);

// Out of the watches in force, unless another loop's watch has taken its
// place meanwhile.
void forget(Watch* watch) {
    auto& loops = watched();
    if (auto it = loops.find(watch->loop); it != loops.end() && it->second == watch) loops.erase(it);
}

// The timer that owned `watch` is gone.
void dropped(Watch* watch) {
    watch->armed = false;
    // Dropped as it was made: arm() sees it.
    if (watch->arming) return;
    if (!watch->lane->made_in_this_process()) {
        // A forked child's copy: its locks may have been taken when the
        // process forked. Left alone, and kept.
        forget(watch);
        return;
    }
    // Still open: armed again by its next read that waits.
    if (Ref loop = watch->lane->loop(); loop && !loop_is_closed(loop.get())) return;
    forget(watch);
    watch->lane->close();
    delete watch;
}

void timer_dropped(PyObject* capsule) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, kWatchCapsule))) dropped(watch);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

PyObject* never_called(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef watch_def = {"LoopWatch", never_called, METH_NOARGS, nullptr};

// The exception a failed call left, for the caller of the read to see
// when it is not the loop's refusal but something code run meanwhile
// raised (a signal handler's KeyboardInterrupt, say); empty otherwise,
// with no error left set.
Ref raised_beyond_refusal() noexcept try {
    Ref raised = fetch_exception();
    if (!raised || PyObject_IsInstance(raised.get(), PyExc_Exception) == 1) return {};
    return raised;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Schedules a timer that owns `watch`; false when the loop refuses it, or
// drops it at once, and `watch` is still the caller's. Not again while it
// runs: code the loop runs inside call_later may make another read of the
// same loop, and two timers must never own one watch. False with the
// Python error set only for an exception that is not the loop's refusal.
bool arm(PyObject* loop, Watch* watch) {
    if (watch->arming) return false;
    struct Arming {
        Watch* watch;
        explicit Arming(Watch* w) : watch(w) { watch->arming = true; }
        ~Arming() { watch->arming = false; }
    } arming(watch);
    watch->armed = false;
    Ref capsule(PyCapsule_New(watch, kWatchCapsule, nullptr));
    Ref callback(capsule ? PyCFunction_New(&watch_def, capsule.get()) : nullptr);
    Ref contextvars(callback ? PyImport_ImportModule("contextvars") : nullptr);
    // An empty context: the timer must not keep the caller's context
    // variables alive for as long as the loop lives.
    Ref empty(contextvars ? PyObject_CallMethod(contextvars.get(), "Context", nullptr) : nullptr);
    Ref call_later(empty ? PyObject_GetAttrString(loop, "call_later") : nullptr);
    Ref delay(call_later ? PyFloat_FromDouble(kNever) : nullptr);
    Ref args(delay ? PyTuple_Pack(2, delay.get(), callback.get()) : nullptr);
    Ref kwargs(args ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", empty.get()) < 0) {
        restore_exception(raised_beyond_refusal());
        return false;
    }
    Ref handle(PyObject_Call(call_later.get(), args.get(), kwargs.get()));
    if (!handle) {
        restore_exception(raised_beyond_refusal());
        return false;
    }
    // Owned by the timer from here on; dropped as the last of these goes,
    // the loop keeps no far-off timer.
    if (PyCapsule_SetDestructor(capsule.get(), timer_dropped) < 0) {
        PyErr_Clear();
        return false;
    }
    watch->armed = true;
    capsule = Ref();
    callback = Ref();
    args = Ref();
    handle = Ref();
    if (!watch->armed) watch->unwatchable = true;
    return watch->armed;
}

}  // namespace

std::shared_ptr<LoopLane> existing_lane(PyObject* loop) noexcept try {
    auto& loops = watched();
    auto it = loops.find(loop);
    return it == loops.end() ? nullptr : it->second->lane;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

std::shared_ptr<LoopLane> lane_of(PyObject* loop, net::ProcessRuntime* runtime) noexcept try {
    try {
        auto& loops = watched();
        if (auto it = loops.find(loop); it != loops.end()) {
            Watch* watch = it->second;
            if (watch->lane->loop().get() == loop) {
                if (!watch->armed && !watch->unwatchable && !arm(loop, watch) && PyErr_Occurred()) return nullptr;
                return watch->lane;
            }
            // A loop at the address of one collected meanwhile is another;
            // the old one's reads step aside.
            loops.erase(it);
            watch->lane->close();
            if (!watch->armed) delete watch;
        }
        auto lane = LoopLane::make(loop, runtime);
        if (!lane) return nullptr;
        auto* watch = new Watch{loop, lane};
        loops[loop] = watch;
        // Unwatched when the loop takes no timer: the lane still serves
        // the loop's reads, and finds out about a close when the loop
        // refuses them; its entry goes when another loop takes the address.
        if (!arm(loop, watch) && PyErr_Occurred()) return nullptr;
        return lane;
    } catch (...) {
        if (thread_ending()) throw;
        PyErr_NoMemory();
        return nullptr;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
