// A loop drops every timer it still holds when it closes or is released.
// One far-off timer per loop, whose callback owns the loop's flag, raises
// the flag as it is dropped: asyncio offers no other word of a close.

#include "py/loop_watch.hpp"

#include <unordered_map>

#include "py/ref.hpp"

namespace corvane::py {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The flags of the loops watched now, by loop; an entry goes when its
// loop drops the timer, before the loop's memory can be reused. Guarded by
// the interpreter lock.
std::unordered_map<PyObject*, Flag>& watched() {
    static auto* loops = new std::unordered_map<PyObject*, Flag>;
    return *loops;
}

struct Watch {
    PyObject* loop;  // compared only
    Flag closed;
};

constexpr const char* kWatchCapsule = "corvane.loop_watch";
// Further off than any loop runs: the timer is only ever dropped.
constexpr double kNever = 3.0e9;

void loop_let_go(PyObject* capsule) {
    auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
    if (!watch) {
        PyErr_Clear();
        return;
    }
    watch->closed->store(true);
    auto& loops = watched();
    if (auto it = loops.find(watch->loop); it != loops.end() && it->second == watch->closed) loops.erase(it);
    delete watch;
}

PyObject* never_called(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef watch_def = {"LoopWatch", never_called, METH_NOARGS, nullptr};

}  // namespace

LoopClosed watch_loop_close(PyObject* loop) noexcept {
    try {
        auto& loops = watched();
        if (auto it = loops.find(loop); it != loops.end()) return it->second;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto* watch = new Watch{loop, flag};
        Ref capsule(PyCapsule_New(watch, kWatchCapsule, loop_let_go));
        if (!capsule) {
            delete watch;
            PyErr_Clear();
            return nullptr;
        }
        Ref callback(PyCFunction_New(&watch_def, capsule.get()));
        Ref handle(callback ? PyObject_CallMethod(loop, "call_later", "dO", kNever, callback.get()) : nullptr);
        if (!handle) {
            // The timer's callback is dropped at once, raising a flag that
            // nobody shares; reads of this loop just go unwatched.
            PyErr_Clear();
            return nullptr;
        }
        loops.emplace(loop, flag);
        return flag;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace corvane::py
