#include "py/events/lane.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <iterator>
#include <limits>
#include <utility>

#include "py/bridge_internal.hpp"
#include "py/errors.hpp"
#include "py/events/ready_future.hpp"
#include "py/gil.hpp"
#include "py/loop_closed.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

// Reads taken and handed on in one hold of the interpreter lock: a few
// milliseconds' work at most.
constexpr std::size_t kReadsPerLot = 1024;

}  // namespace

std::shared_ptr<LoopLane> LoopLane::make(PyObject* loop, net::ProcessRuntime* runtime) noexcept try {
    Ref weak(PyWeakref_NewRef(loop, nullptr));
    if (!weak) return nullptr;
    try {
        return std::shared_ptr<LoopLane>(new LoopLane(std::move(weak), runtime, current_pid()));
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool LoopLane::made_in_this_process() const noexcept { return pid_ == current_pid(); }

Ref LoopLane::loop() const noexcept try {
    Ref loop(PyObject_CallNoArgs(weak_loop_.get()));
    if (!loop) PyErr_Clear();
    if (loop.get() == Py_None) return {};
    return loop;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool LoopLane::add(PyObject* future, const std::shared_ptr<EventClaim>& claim) noexcept try {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    Ref weak(PyWeakref_NewRef(future, nullptr));
    if (!weak) return false;
    try {
        sweep_.before_add(waiting_, [](const auto& entry) {
            auto claim = entry.second.claim.lock();
            return !claim || claim->over();
        });
        // A claim at the address of one that is gone replaces its entry.
        waiting_.erase(claim.get());
        waiting_.try_emplace(claim.get(), claim, std::move(weak));
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void LoopLane::served(const std::shared_ptr<EventClaim>& claim, StreamResult result) noexcept {
    std::lock_guard lock(mutex_);
    try {
        served_.push_back(Served{claim, std::move(result)});
    } catch (...) {
        // Out of memory: the event stays in the claim, and goes back when
        // the read's future is freed.
    }
}

void LoopLane::flush() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (served_.empty() || std::exchange(job_posted_, true)) return;
    }
    post_job();
}

void LoopLane::post_job() noexcept {
    try {
        auto self = shared_from_this();
        if (detail::post_blocking_job(runtime_, [self] { self->hand_on_job(); })) return;
        // No blocking-pool thread for it: a worker takes the interpreter
        // lock instead. Never the thread that served the reads, which may
        // hold a lock that a thread holding the interpreter lock waits for
        // (the node's registry of subscriptions, as it publishes).
        asio::post(runtime_->executor(), [self] { self->hand_on_job(); });
        return;
    } catch (...) {
    }
    // No memory for a job: the next read served, or the loop's next ready
    // read, hands these on.
    std::lock_guard lock(mutex_);
    job_posted_ = false;
}

void LoopLane::hand_on_job() noexcept {
    if (with_interpreter_lock([this] {
            EntryScope scope;
            hand_on(false);
        }))
        return;
    // The interpreter is exiting: nobody awaits any more.
    auto served = take_served_entries(std::numeric_limits<std::size_t>::max());
    give_up(served);
}

std::vector<LoopLane::Served> LoopLane::take_served_entries(std::size_t most) noexcept {
    std::vector<Served> taken;
    std::lock_guard lock(mutex_);
    job_posted_ = false;
    const std::size_t count = std::min(most, served_.size());
    try {
        taken.reserve(count);
    } catch (...) {
        // No memory to take them: they wait for the next hand-on.
        return taken;
    }
    const auto end = served_.begin() + static_cast<std::ptrdiff_t>(count);
    taken.assign(std::make_move_iterator(served_.begin()), std::make_move_iterator(end));
    served_.erase(served_.begin(), end);
    taken_so_far_ += count;
    return taken;
}

void LoopLane::give_up(std::vector<Served>& reads) noexcept {
    for (auto& read : reads)
        if (auto claim = read.claim.lock()) claim->give_up();
}

std::vector<ServedRead> LoopLane::take_served() noexcept try {
    auto served = take_served_entries(kReadsPerLot);
    std::vector<ServedRead> reads;
    try {
        reads.reserve(served.size());
    } catch (...) {
        give_up(served);
        return {};
    }
    for (auto& read : served) {
        // Gone with its future: its event went back as it went.
        auto claim = read.claim.lock();
        if (!claim) continue;
        Ref future;
        if (auto it = waiting_.find(claim.get()); it != waiting_.end()) {
            // Calling a weak reference runs no Python code.
            future = Ref(PyObject_CallNoArgs(it->second.future.get()));
            if (future.get() == Py_None) future = Ref();
            waiting_.erase(it);
        }
        reads.push_back(ServedRead{std::move(future), std::move(claim), std::move(read.end)});
    }
    return reads;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

bool LoopLane::hand_on(bool on_loop_thread) noexcept try {
    InterpreterLockSharing sharing;
    for (;;) {
        switch (hand_on_lot(on_loop_thread)) {
            case Lot::Done:
                return true;
            case Lot::Raised:
                return false;
            case Lot::More:
                break;
        }
        // Each lot is taken and joins the step in one hold of the lock, so
        // whoever hands on the next lot meanwhile (the lane's job, or the
        // loop's own thread) puts it behind this one.
        if (!sharing.between_units()) {
            // The interpreter is exiting, and waits for this: nobody awaits
            // the rest any more, and what they took goes back.
            auto rest = take_served_entries(std::numeric_limits<std::size_t>::max());
            give_up(rest);
            return true;
        }
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

LoopLane::Lot LoopLane::hand_on_lot(bool on_loop_thread) noexcept try {
    std::uint64_t taken_before = 0;
    {
        std::lock_guard lock(mutex_);
        if (served_.empty()) return Lot::Done;
        taken_before = taken_so_far_;
    }
    Ref loop = this->loop();
    if (!loop) {
        close();
        return Lot::Done;
    }
    switch (join_next_step(loop.get(), on_loop_thread, [this] { return take_served(); })) {
        case Joined::Yes: {
            // None taken: out of memory, and the rest wait for the next
            // hand-on rather than spin here.
            std::lock_guard lock(mutex_);
            return served_.empty() || taken_so_far_ == taken_before ? Lot::Done : Lot::More;
        }
        case Joined::YesButRaised:
            return Lot::Raised;
        case Joined::Refused:
            break;
    }
    // Asked with the refusal put aside: no Python call is made while an
    // error is pending.
    Ref refusal = fetch_exception();
    if (loop_is_closed(loop.get())) {
        // A loop closed without our hearing of it ends its lane.
        close();
        return Lot::Done;
    }
    // Open and still refusing: only these reads step aside, and the
    // refusal comes out of the call that ran into it, or, on a runtime
    // thread, is reported, as nothing else would report it.
    auto refused = take_served_entries(std::numeric_limits<std::size_t>::max());
    give_up(refused);
    restore_exception(std::move(refusal));
    if (on_loop_thread) return PyErr_Occurred() ? Lot::Raised : Lot::Done;
    print_unreported_error();
    return Lot::Done;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void LoopLane::close() noexcept {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    auto served = take_served_entries(std::numeric_limits<std::size_t>::max());
    auto waiting = std::exchange(waiting_, {});
    // The served reads first: their events stood before anything a read
    // still waiting would take.
    give_up(served);
    for (auto& [_, read] : waiting)
        if (auto claim = read.claim.lock()) claim->give_up();
}

}  // namespace corvane::py
