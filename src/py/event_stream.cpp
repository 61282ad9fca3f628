#include "py/event_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "net/clock.hpp"
#include "py/event_values.hpp"

namespace corvane::py {

namespace {

// About thirty years: the furthest a read waits when its timeout does not
// fit the clock.
constexpr std::chrono::seconds kLongestWait{946'080'000};

net::Instant deadline_after(core::Duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    const net::Instant deadline = net::saturating_deadline(now, timeout.as_nanos());
    return deadline == net::Instant::max() ? now + kLongestWait : deadline;
}

}  // namespace

std::optional<net::Event> EventStream::try_next() {
    auto ticket = lock_.try_lock();
    if (!ticket) return std::nullopt;
    net::TryNext t = subscription_->try_next();
    if (auto* e = std::get_if<net::Event>(&t)) return std::move(*e);
    return std::nullopt;
}

void EventStream::give_back(StreamItem item) noexcept {
    // Only an event leaves the queue; closed and timed out take nothing.
    if (auto* e = std::get_if<net::Event>(&item)) {
        try {
            subscription_->give_back(std::move(*e));
        } catch (...) {
            // Out of memory: the event is lost, as one dropped for room.
        }
    }
}

asio::awaitable<StreamResult> EventStream::next(std::shared_ptr<EventStream> stream,
                                                std::optional<core::Duration> timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Taken before the lock: a caller's timeout covers the wait behind
    // another reader too.
    std::optional<net::Instant> deadline;
    if (timeout) deadline = deadline_after(*timeout);
    auto ticket = co_await stream->lock_.lock(deadline);
    if (!ticket) co_return StreamRead{StreamTimedOut{}, std::move(stream)};

    net::Subscription& sub = *stream->subscription_;
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
    for (;;) {
        // The queue is looked at before the clock, so an event that is
        // ready when the deadline passes still comes out. Waiting takes
        // nothing from the queue: a deadline that wins loses no event.
        net::TryNext t = sub.try_next();
        if (auto* e = std::get_if<net::Event>(&t)) co_return StreamRead{std::move(*e), stream};
        if (std::holds_alternative<net::TryNextClosed>(t)) {
            if (sub.close_reason() == net::CloseReason::InternalError) co_return err(ApiError::failed());
            co_return StreamRead{StreamClosed{}, stream};
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return StreamRead{StreamTimedOut{}, stream};
        if (timer)
            co_await (sub.wait_ready() || timer->async_wait(asio::use_awaitable));
        else
            co_await sub.wait_ready();
    }
}

Ref stream_item_to_python(const StreamItem& item) {
    if (const auto* e = std::get_if<net::Event>(&item)) return event_tuple(*e);
    if (std::holds_alternative<StreamClosed>(item)) return Ref::borrow(Py_None);
    return Ref::borrow(Py_False);
}

}  // namespace corvane::py
