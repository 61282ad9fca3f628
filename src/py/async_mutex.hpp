#pragma once

// A lock for tasks: one holder at a time; a waiter honours the
// cancellation of the operation that awaits it, so a dropped call never
// keeps the lock or its place in line.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "net/notify.hpp"

namespace corvane::py {

class AsyncMutex {
public:
    // Unlocks when it goes away.
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    asio::awaitable<Guard> lock() {
        // An unlock between the test and the wait leaves a pending wake-up,
        // so it is never missed.
        while (!try_lock()) co_await wake_.async_wait(asio::use_awaitable);
        co_return Guard(this);
    }

    void unlock() {
        {
            std::lock_guard lock(mutex_);
            locked_ = false;
        }
        wake_.notify_one();
    }

private:
    std::mutex mutex_;
    bool locked_ = false;
    net::Notify wake_;
};

}  // namespace corvane::py
