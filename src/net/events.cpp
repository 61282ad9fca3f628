#include "net/events.hpp"

#include <asio/use_awaitable.hpp>

namespace corvane::net {

std::string_view event_kind_name(const Event& e) noexcept {
    static constexpr std::string_view kNames[] = {"MemberJoined", "MemberSuspect", "MemberRecovered", "MemberDead",
                                                  "MemberLeft",   "MemberUpdated", "NameConflict",    "EventsLost"};
    return kNames[e.index()];
}

// GCC 12 and 14 at -O3 lose track of which alternative the moved event holds
// and report the members of the others as maybe uninitialized; the move is
// sound, so the false report is silenced here and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TryTake Subscription::try_take() {
    std::lock_guard lock(mutex_);
    if (!returned_.empty()) {
        auto first = returned_.extract(returned_.begin());
        return Taken{std::move(first.mapped()), first.key()};
    }
    if (lost_ != 0) {
        const std::uint64_t place = ring_.empty() ? last_place_ + 1 : ring_.front().place - 1;
        return Taken{event::EventsLost{std::exchange(lost_, 0)}, place};
    }
    if (!ring_.empty()) {
        Taken t = std::move(ring_.front());
        ring_.pop_front();
        return t;
    }
    if (closed_) return TryNextClosed{};
    return TryNextEmpty{};
}

TryNext Subscription::try_next() {
    TryTake t = try_take();
    if (auto* taken = std::get_if<Taken>(&t)) return std::move(taken->event);
    if (std::holds_alternative<TryNextClosed>(t)) return TryNextClosed{};
    return TryNextEmpty{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<std::optional<Event>> Subscription::next() {
    for (;;) {
        TryNext t = try_next();
        if (auto* e = std::get_if<Event>(&t)) co_return std::move(*e);
        if (std::holds_alternative<TryNextClosed>(t)) co_return std::nullopt;
        // A signal sent since the look above is kept, so nothing is missed.
        co_await wake_.async_wait(asio::use_awaitable);
    }
}

void Subscription::give_back(Taken taken) {
    {
        std::lock_guard lock(mutex_);
        // After any given back at the same place, as they were taken.
        returned_.emplace(taken.place, std::move(taken.event));
    }
    wake_readers();
}

CloseReason Subscription::close_reason() {
    std::lock_guard lock(mutex_);
    return reason_;
}

void Subscription::listen(std::weak_ptr<ReadyListener> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void Subscription::wake_readers() {
    std::shared_ptr<ReadyListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_.lock();
    }
    if (listener) listener->subscription_ready();
    // Every waiter, not one: a wait takes nothing, so each waiter must
    // look for itself. One signal is kept for a reader that is between its
    // look at the queue and its wait.
    wake_.notify_one();
    wake_.notify_all();
}

asio::awaitable<void> Subscription::wait_ready() {
    // The test runs under the wake-up's lock; delivery notifies only after
    // releasing the subscription's lock, so the two locks never cross.
    co_await wake_.async_wait_unless(
        [this] {
            std::lock_guard lock(mutex_);
            return !returned_.empty() || lost_ != 0 || !ring_.empty() || closed_;
        },
        asio::use_awaitable);
}

void Subscription::deliver(const std::vector<Event>& events, std::uint64_t capacity) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : events) {
            if (ring_.size() >= capacity) {
                ring_.pop_front();
                ++lost_;
            }
            last_place_ += 2;
            ring_.push_back(Taken{e, last_place_});
        }
    }
}

void Subscription::close(CloseReason reason) {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        reason_ = reason;
    }
    wake_readers();
}

std::shared_ptr<Subscription> Subscribers::subscribe() {
    auto sub = std::make_shared<Subscription>();
    std::lock_guard lock(mutex_);
    if (closed_) {
        std::lock_guard sub_lock(sub->mutex_);
        sub->closed_ = true;
        sub->reason_ = reason_;
    } else {
        // Entries of dropped subscriptions go here too, not only when events
        // are published: on a quiet node each would otherwise keep its
        // subscription's memory for as long as nothing happens.
        sweep_.before_add(list_, [](const std::weak_ptr<Subscription>& weak) { return weak.expired(); });
        list_.push_back(sub);
    }
    return sub;
}

void Subscribers::publish(const std::vector<Event>& events) {
    if (events.empty()) return;
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Subscription>> delivered;
    delivered.reserve(list_.size());
    std::erase_if(list_, [&](const std::weak_ptr<Subscription>& weak) {
        auto sub = weak.lock();
        if (!sub) return true;
        sub->deliver(events, capacity_);
        delivered.push_back(std::move(sub));
        return false;
    });
    sweep_.swept(list_.size());
    // Every subscription has the events before any reader is woken: a
    // reader that acts on one finds it in every other subscription too.
    for (auto& sub : delivered) sub->wake_readers();
}

void Subscribers::close_all(CloseReason reason) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reason_ = reason;
    auto list = std::move(list_);
    list_.clear();
    for (auto& weak : list)
        if (auto sub = weak.lock()) sub->close(reason);
}

}  // namespace corvane::net
