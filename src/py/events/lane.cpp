#include "py/events/lane.hpp"

#include <algorithm>
#include <utility>

#include "py/bridge_internal.hpp"
#include "py/events/ready_future.hpp"
#include "py/gil.hpp"

namespace corvane::py {

namespace {

// Out of `reads`, if it is there.
void remove(std::vector<std::shared_ptr<WaitingRead>>& reads, const std::shared_ptr<WaitingRead>& read) {
    auto it = std::find(reads.begin(), reads.end(), read);
    if (it != reads.end()) reads.erase(it);
}

// Prints the current Python error to stderr, where nothing else reports
// it. Not kept in sys.last_traceback: its frames would hold the loop.
void print_error() noexcept {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

}  // namespace

std::shared_ptr<LoopLane> LoopLane::make(PyObject* loop) noexcept {
    Ref weak(PyWeakref_NewRef(loop, nullptr));
    if (!weak) return nullptr;
    try {
        return std::shared_ptr<LoopLane>(new LoopLane(std::move(weak)));
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
}

LoopLane::~LoopLane() = default;

Ref LoopLane::loop() const noexcept {
    Ref loop(PyObject_CallNoArgs(weak_loop_.get()));
    if (!loop) PyErr_Clear();
    if (loop.get() == Py_None) return {};
    return loop;
}

bool LoopLane::add(std::shared_ptr<WaitingRead> read) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    waiting_.push_back(std::move(read));
    return true;
}

void LoopLane::settle(const std::shared_ptr<WaitingRead>& read, ReadEnd end, net::ProcessRuntime* runtime) noexcept {
    // A read given up took nothing for anyone: its future is the caller's
    // business, and goes with the read.
    const bool for_nobody = end && end->ok() && std::holds_alternative<StreamUnwanted>(end->value());
    bool kept = false;
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        remove(waiting_, read);
        if (!closed_ && !for_nobody) {
            read->end = std::move(end);
            try {
                settled_.push_back(read);
                kept = true;
                post = !std::exchange(job_posted_, true);
            } catch (...) {
                // Out of memory: lost as if given up.
            }
        }
    }
    if (!kept) {
        // A closed loop let go of its future already; what it took goes back.
        read->claim->give_up();
        return;
    }
    if (!post) return;
    auto self = shared_from_this();
    if (detail::post_blocking_job(runtime, [self] { self->hand_on_job(); })) return;
    // No thread for it: handed on from here, so that no future waits for a
    // job that never comes.
    hand_on_job();
}

void LoopLane::hand_on_job() noexcept {
    auto lock = InterpreterLock::acquire();
    if (!lock) {
        // The interpreter is exiting: nobody awaits any more.
        for (auto& read : take_settled()) read->claim->give_up();
        return;
    }
    hand_on(false);
}

std::vector<std::shared_ptr<WaitingRead>> LoopLane::take_settled() noexcept {
    std::lock_guard lock(mutex_);
    job_posted_ = false;
    return std::exchange(settled_, {});
}

void LoopLane::hand_on(bool on_loop_thread) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (settled_.empty()) return;
    }
    Ref loop = this->loop();
    if (loop && join_next_step(loop.get(), on_loop_thread, [this] { return take_settled(); })) return;
    // Refused: printed, as nothing else reports it. A loop that is gone
    // or closed without our hearing of it ends its lane; otherwise only
    // these reads step aside.
    print_error();
    if (!loop || loop_is_closed(loop.get())) {
        close();
        return;
    }
    for (auto& read : take_settled()) {
        read->claim->give_up();
        Ref future = read->future.take();
    }
}

void LoopLane::close() noexcept {
    std::vector<std::shared_ptr<WaitingRead>> waiting;
    std::vector<std::shared_ptr<WaitingRead>> settled;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        job_posted_ = false;
        waiting.swap(waiting_);
        settled.swap(settled_);
    }
    // Outside the lock: letting a future go runs Python code, which may
    // come back here.
    for (auto* reads : {&waiting, &settled}) {
        for (auto& read : *reads) {
            read->claim->give_up();
            Ref future = read->future.take();
        }
    }
}

bool loop_is_closed(PyObject* loop) noexcept {
    Ref closed(PyObject_CallMethod(loop, "is_closed", nullptr));
    const int truth = closed ? PyObject_IsTrue(closed.get()) : 0;
    PyErr_Clear();
    return truth == 1;
}

}  // namespace corvane::py
