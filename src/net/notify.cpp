#include "net/notify.hpp"

namespace corvane::net {

Notify::~Notify() {
    // Nobody should still wait; if somebody does, end its wait rather than
    // leave it hanging.
    std::deque<Waiter> left;
    {
        std::lock_guard lock(state_->mutex);
        left.swap(state_->waiters);
    }
    for (auto& w : left) w.complete(asio::error::operation_aborted);
}

void Notify::notify_one() {
    Completion complete;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->permit = true;
            return;
        }
        complete = std::move(state_->waiters.front().complete);
        state_->waiters.pop_front();
    }
    complete(std::error_code{});
}

void Notify::notify_all() {
    std::deque<Waiter> woken;
    {
        std::lock_guard lock(state_->mutex);
        woken.swap(state_->waiters);
    }
    for (auto& w : woken) w.complete(std::error_code{});
}

void Notify::open_forever() {
    std::deque<Waiter> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        woken.swap(state_->waiters);
    }
    for (auto& w : woken) w.complete(std::error_code{});
}

void Notify::State::drop_waiters(const asio::execution_context& context) noexcept {
    std::deque<Waiter> dropped;
    {
        std::lock_guard lock(mutex);
        std::deque<Waiter> kept;
        for (auto& w : waiters) (w.context == &context ? dropped : kept).push_back(std::move(w));
        waiters.swap(kept);
    }
    // Destroyed outside the lock: a handler can own this very wake-up.
}

void Notify::State::cancel(std::uint64_t id) {
    Completion complete;
    {
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id == id) {
                complete = std::move(it->complete);
                waiters.erase(it);
                break;
            }
        }
    }
    if (complete) complete(asio::error::operation_aborted);
}

}  // namespace corvane::net
