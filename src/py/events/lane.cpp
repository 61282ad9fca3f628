#include "py/events/lane.hpp"

#include <algorithm>
#include <utility>

#include "py/bridge_internal.hpp"
#include "py/errors.hpp"
#include "py/events/ready_future.hpp"
#include "py/gil.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

// Out of `reads`, if it is there.
void remove(std::vector<std::shared_ptr<WaitingRead>>& reads, const std::shared_ptr<WaitingRead>& read) {
    auto it = std::find(reads.begin(), reads.end(), read);
    if (it != reads.end()) reads.erase(it);
}

}  // namespace

std::shared_ptr<LoopLane> LoopLane::make(PyObject* loop) noexcept {
    Ref weak(PyWeakref_NewRef(loop, nullptr));
    if (!weak) return nullptr;
    try {
        return std::shared_ptr<LoopLane>(new LoopLane(std::move(weak), current_pid()));
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
}

LoopLane::~LoopLane() = default;

bool LoopLane::made_in_this_process() const noexcept { return pid_ == current_pid(); }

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
        // A closed loop let go of its future already; what it took goes
        // back, and its place with it.
        read->claim->give_up();
        return;
    }
    // In line now, ahead of any read of this subscription that settles
    // later: the turn can pass, before the future completes, so that code
    // woken by the future finds the turn free.
    read->claim->leave_place();
    if (!post) return;
    try {
        auto self = shared_from_this();
        if (detail::post_blocking_job(runtime, [self] { self->hand_on_job(); })) return;
    } catch (...) {
        // No memory for the job: handed on from here, as below.
    }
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
    // A loop that is gone or closed without our hearing of it ends its
    // lane. One that is open and still refuses is reported, as nothing
    // else would report it, and only these reads step aside.
    if (!loop || loop_is_closed(loop.get())) {
        PyErr_Clear();
        close();
        return;
    }
    print_unreported_error();
    let_go(take_settled());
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
    // The settled reads first: their events stood before anything a
    // waiting read holds the turn for, and are back before that turn
    // passes to a reader of another loop.
    for (auto* reads : {&settled, &waiting})
        for (auto& read : *reads) read->claim->give_up();
    // Outside the lock and after every give-up: letting a future go runs
    // Python code, which may come back here.
    let_go(std::move(settled));
    let_go(std::move(waiting));
}

void LoopLane::let_go(std::vector<std::shared_ptr<WaitingRead>> reads) noexcept {
    for (auto& read : reads) {
        read->claim->give_up();
        Ref future = read->future.take();
    }
}

bool loop_is_closed(PyObject* loop) noexcept {
    Ref closed(PyObject_CallMethod(loop, "is_closed", nullptr));
    const int truth = closed ? PyObject_IsTrue(closed.get()) : 0;
    PyErr_Clear();
    return truth == 1;
}

}  // namespace corvane::py
