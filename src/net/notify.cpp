/*
 * Implements a wake-up whose waiters sit in a shared State queue guarded by a mutex. notify_one
 * completes the front waiter, or sets a permit when the queue is empty. notify_all and
 * open_forever complete every queued waiter, and open_forever also sets the open flag. Each
 * completion is taken out under the lock but run after it is released. A RunningCount tracks these
 * running completions, so that drop_waiters can block until none runs before an execution context
 * goes away.
 */
#include "net/notify.hpp"

#include <algorithm>

namespace corvane::net {

// With nothing counted this takes no lock. At zero it wakes drop_waiters, which waits for that
// condition.
Notify::RunningCount::~RunningCount() {
    if (n_ == 0) return;
    std::lock_guard lock(state_.mutex);
    state_.running -= n_;
    if (state_.running == 0) state_.none_running.notify_all();
}

// Any waiter still queued is completed with operation_aborted rather than left waiting.
Notify::~Notify() {
    // Nobody should still wait; if somebody does, end its wait rather than
    // leave it hanging.
    RunningCount counted(*state_, &state_);
    std::deque<Waiter> left;
    {
        std::lock_guard lock(state_->mutex);
        left.swap(state_->waiters);
        counted.add(left.size());
    }
    for (auto& w : left) w.complete(asio::error::operation_aborted);
}

void Notify::notify_one() {
    RunningCount counted(*state_, &state_);
    Completion complete;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            // The permit is a single flag, so two notifies with nobody waiting leave just one
            // permit.
            state_->permit = true;
            return;
        }
        complete = std::move(state_->waiters.front().complete);
        state_->waiters.pop_front();
        counted.add(1);
    }
    complete(std::error_code{});
}

void Notify::notify_all() {
    RunningCount counted(*state_, &state_);
    std::deque<Waiter> woken;
    {
        std::lock_guard lock(state_->mutex);
        woken.swap(state_->waiters);
        counted.add(woken.size());
    }
    for (auto& w : woken) w.complete(std::error_code{});
}

void Notify::open_forever() {
    RunningCount counted(*state_, &state_);
    std::deque<Waiter> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        woken.swap(state_->waiters);
        counted.add(woken.size());
    }
    for (auto& w : woken) w.complete(std::error_code{});
}

void Notify::State::drop_waiters(const asio::execution_context& context) noexcept {
    std::deque<Waiter> dropped;
    {
        std::unique_lock lock(mutex);
        const auto of_context = [&](const Waiter& w) { return w.context == &context; };
        // When every waiter belongs to the context, the whole queue is swapped out. Otherwise
        // waiters are split between two queues, keeping their order in each.
        if (std::all_of(waiters.begin(), waiters.end(), of_context)) {
            dropped.swap(waiters);
        } else {
            std::deque<Waiter> kept;
            for (auto& w : waiters) (of_context(w) ? dropped : kept).push_back(std::move(w));
            waiters.swap(kept);
        }
        // Taken completions only post and let go of their executor; the
        // context must outlive both.
        none_running.wait(lock, [this] { return running == 0; });
    }
    // Destroyed outside the lock: a handler can own this very wake-up.
}

// Only the first waiter with the id is removed. An unknown id does nothing, and no completion is
// invoked.
void Notify::State::cancel(std::uint64_t id) {
    RunningCount counted(*this);
    Completion complete;
    {
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id == id) {
                complete = std::move(it->complete);
                waiters.erase(it);
                counted.add(1);
                break;
            }
        }
    }
    if (complete) complete(asio::error::operation_aborted);
}

}  // namespace corvane::net
