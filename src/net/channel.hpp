#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "net/notify.hpp"

namespace corvane::net {

// A multi-producer, single-consumer queue, bounded or not. When the
// receiver closes it, buffered items are destroyed at once (so a one-shot
// reply inside one reads as closed), blocked senders wake and fail, and
// later sends fail: nothing is left hanging.
template <class T>
class Channel {
public:
    // `also_wake` is rung beside the channel's own readiness, so one task
    // can wait for several channels at once.
    explicit Channel(std::size_t capacity = 0, std::shared_ptr<Notify> also_wake = nullptr)
        : capacity_(capacity), also_wake_(std::move(also_wake)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Without waiting: false when closed or (bounded) full; the item is
    // left with the caller then.
    bool try_send(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
            items_.push_back(std::move(item));
        }
        ring_readers();
        return true;
    }

    // Waits for room; gives the item back when the channel is closed.
    asio::awaitable<std::optional<T>> send(T item) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (closed_) co_return std::optional<T>(std::move(item));
                if (capacity_ == 0 || items_.size() < capacity_) {
                    items_.push_back(std::move(item));
                    lock.unlock();
                    ring_readers();
                    co_return std::nullopt;
                }
            }
            co_await writable_.async_wait(asio::use_awaitable);
        }
    }

    std::optional<T> try_receive() {
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        writable_.notify_one();
        return item;
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The sending side says it will send no more (its last sender is gone);
    // the receiver still takes what is buffered.
    void close_senders() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        ring_readers();
    }
    bool senders_gone() const {
        std::lock_guard lock(mutex_);
        return senders_gone_ && items_.empty();
    }

    // Waits until an item may be there; the receiver then polls with
    // try_receive. Readiness consumes nothing, so the receiver can wait on
    // several sources and take from the one it prefers.
    Notify& readable() noexcept { return readable_; }

    void close() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
        // Latches: a sender that saw the channel full a moment ago, and has
        // not started to wait yet, must not miss the close.
        writable_.open_forever();
        readable_.open_forever();
        // Destroyed outside the lock: their destructors may take locks.
        dropped.clear();
    }

private:
    void ring_readers() {
        readable_.notify_one();
        if (also_wake_) also_wake_->notify_one();
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool senders_gone_ = false;
    Notify readable_;
    Notify writable_;
    std::shared_ptr<Notify> also_wake_;
};

// The one sending end of a channel: releasing it tells the receiver that
// nothing more will come.
template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ChannelSender() { release(); }

    // False when the receiver has closed the channel.
    bool send(T item) { return channel_ && channel_->try_send(item); }

private:
    void release() {
        if (channel_) channel_->close_senders();
        channel_.reset();
    }
    std::shared_ptr<Channel<T>> channel_;
};

}  // namespace corvane::net
