#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/member.hpp"
#include "net/doubling_sweep.hpp"
#include "net/notify.hpp"

namespace corvane::net {

using core::MemberInfo;

namespace event {
struct MemberJoined {
    MemberInfo member;
};
struct MemberSuspect {
    MemberInfo member;
};
struct MemberRecovered {
    MemberInfo member;
};
struct MemberDead {
    MemberInfo member;
};
struct MemberLeft {
    MemberInfo member;
};
struct MemberUpdated {
    MemberInfo member;
    proto::Bytes previous;
};
struct NameConflict {
    MemberInfo member;
    proto::SocketAddress other;
};
struct EventsLost {
    std::uint64_t count;
};
}  // namespace event

using Event = std::variant<event::MemberJoined, event::MemberSuspect, event::MemberRecovered, event::MemberDead,
                           event::MemberLeft, event::MemberUpdated, event::NameConflict, event::EventsLost>;

std::string_view event_kind_name(const Event& e) noexcept;

enum class CloseReason : std::uint8_t { Normal = 0, InternalError = 1 };

struct TryNextEmpty {};
struct TryNextClosed {};
using TryNext = std::variant<Event, TryNextEmpty, TryNextClosed>;

// An event taken from a subscription with its place in the subscription's
// order, so that giving it back puts it where it stood: events given back
// in any order come out again in the order they were published.
struct Taken {
    Event event;
    std::uint64_t place = 0;
};
using TryTake = std::variant<Taken, TryNextEmpty, TryNextClosed>;

// Told, on the thread that made it so, each time a subscription may have
// something to read: events delivered or given back, or the close. Called
// with none of the subscription's locks held; it may take from the
// subscription, and must not block.
class ReadyListener {
public:
    virtual void subscription_ready() noexcept = 0;

protected:
    ~ReadyListener() = default;
};

// One reader's bounded queue of events. A reader that falls behind loses
// the oldest events and learns how many before its next event.
class Subscription {
public:
    TryNext try_next();
    // The same, with the event's place, for a reader that may give it back.
    TryTake try_take();
    // Waits until try_next would give something (an event, a lost count or
    // the close) and takes nothing, so a reader racing it against a
    // deadline never drops an event.
    asio::awaitable<void> wait_ready();
    // Waits for an event; nothing once closed and drained. Abandoning the
    // wait loses nothing: events leave only when returned.
    asio::awaitable<std::optional<Event>> next();
    CloseReason close_reason();
    // Puts back an event a reader took but could not hand on (its caller
    // gave up at that moment): it is read again before anything published
    // after it, and after anything given back that stood before it.
    void give_back(Taken taken);
    // The one listener told of what becomes readable from now on; held
    // weakly, so a listener that is gone is simply not told.
    void listen(std::weak_ptr<ReadyListener> listener);

private:
    friend class Subscribers;
    // Queues the events without waking anyone: see Subscribers::publish.
    void deliver(const std::vector<Event>& events, std::uint64_t capacity);
    void close(CloseReason reason);
    void wake_readers();

    Notify wake_;
    std::mutex mutex_;
    // Places are even and rise with each event published; a lost count
    // stands just before the ring's oldest event, at the odd place below it.
    std::deque<Taken> ring_;
    std::uint64_t last_place_ = 0;
    // Events given back, by place; read before the lost count and the ring,
    // and never dropped for room. Readers give events back in any order
    // (a program cancels its reads as it likes), and each must cost
    // O(log n), not a shift of those behind it.
    std::multimap<std::uint64_t, Event> returned_;
    std::uint64_t lost_ = 0;
    bool closed_ = false;
    CloseReason reason_ = CloseReason::Normal;
    std::weak_ptr<ReadyListener> listener_;
};

// A node's registry of subscriptions, holding each only weakly: the entry
// of a dropped subscription goes at the next publish of events, or at a
// later subscribe. A subscribe sweeps the list only once it has doubled
// since the last sweep, so it costs O(1) amortised however many
// subscriptions live, and a quiet node keeps at most about twice as many
// entries as live subscriptions. Lock order: the registry's lock before a
// subscription's.
class Subscribers {
public:
    explicit Subscribers(std::uint64_t capacity) : capacity_(capacity) {}

    std::shared_ptr<Subscription> subscribe();
    void publish(const std::vector<Event>& events);
    void close_all(CloseReason reason);
    std::uint64_t capacity() const noexcept { return capacity_; }

private:
    const std::uint64_t capacity_;
    std::mutex mutex_;

    std::vector<std::weak_ptr<Subscription>> list_;
    // A publish sweeps the list every time; a subscribe once it has doubled.
    DoublingSweep sweep_{16};
    bool closed_ = false;
    CloseReason reason_ = CloseReason::Normal;
};

}  // namespace corvane::net
