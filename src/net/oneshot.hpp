#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/notify.hpp"

namespace corvane::net {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    Notify ready;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending end of a one-shot reply. Dropped without a value, it tells
// the receiver the answer will never come.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { finish(); }

    // False when the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->value.emplace(std::move(value));
            state->sender_gone = true;
        }
        state->ready.notify_one();
        return state.use_count() > 1;
    }

private:
    void finish() {
        if (!state_) return;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
        }
        state->ready.notify_one();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    // The value, or nothing when the sender went away without one.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto done = try_receive()) co_return std::move(*done);
            co_await state_->ready.async_wait(asio::use_awaitable);
        }
    }

    // Completes when an answer, or the news that none will come, is there;
    // takes nothing, so it can race another wait without losing the value.
    asio::awaitable<void> wait_ready() {
        if (!try_peek()) co_await state_->ready.async_wait(asio::use_awaitable);
        // Keep the signal for whoever looks next.
        state_->ready.notify_one();
    }

    // Outer nothing: not answered yet. Inner nothing: never will be.
    std::optional<std::optional<T>> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            std::optional<std::optional<T>> taken(std::in_place, std::move(*state_->value));
            state_->value.reset();
            state_->sender_gone = true;
            return taken;
        }
        if (state_->sender_gone) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
        return std::nullopt;
    }

private:
    bool try_peek() {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value() || state_->sender_gone;
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace corvane::net
