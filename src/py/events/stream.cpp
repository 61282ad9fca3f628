#include "py/events/stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "net/clock.hpp"
#include "py/events/values.hpp"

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

std::optional<net::Taken> EventStream::try_take() {
    auto ticket = lock_.try_lock();
    if (!ticket) return std::nullopt;
    net::TryTake t = subscription_->try_take();
    if (auto* taken = std::get_if<net::Taken>(&t)) return std::move(*taken);
    return std::nullopt;
}

void EventStream::give_back(net::Taken taken) noexcept {
    try {
        subscription_->give_back(std::move(taken));
    } catch (...) {
        // Out of memory: the event is lost, as one dropped for room.
    }
}

asio::awaitable<StreamResult> EventStream::next(std::shared_ptr<EventClaim> claim,
                                                std::optional<core::Duration> timeout) {
    // Taken before the lock: a caller's timeout covers the wait behind
    // another reader too.
    std::optional<net::Instant> deadline;
    if (timeout) deadline = deadline_after(*timeout);
    claim->hold_place(claim->stream().place());
    StreamResult result = co_await read(claim, deadline);
    claim->leave_place();
    co_return result;
}

asio::awaitable<StreamResult> EventStream::read(std::shared_ptr<EventClaim> claim,
                                                std::optional<net::Instant> deadline) {
    using namespace asio::experimental::awaitable_operators;
    EventStream& stream = claim->stream();
    if (!co_await stream.lock_.wait_turn(claim->place_number(), deadline)) co_return StreamTimedOut{};

    net::Subscription& sub = *stream.subscription_;
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
    for (;;) {
        // The queue is looked at before the clock, so an event that is
        // ready when the deadline passes still comes out. Waiting takes
        // nothing from the queue: a deadline that wins loses no event.
        // A read left behind steps aside at no cost, taking nothing.
        switch (claim->take_from(sub)) {
            case EventClaim::Took::Event:
                co_return StreamEvent{};
            case EventClaim::Took::Unwanted:
                co_return StreamUnwanted{};
            case EventClaim::Took::Closed:
                if (sub.close_reason() == net::CloseReason::InternalError) co_return err(ApiError::failed());
                co_return StreamClosed{};
            case EventClaim::Took::Empty:
                break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return StreamTimedOut{};
        if (timer)
            co_await (sub.wait_ready() || timer->async_wait(asio::use_awaitable));
        else
            co_await sub.wait_ready();
    }
}

Ref stream_outcome_to_python(const StreamOutcome& outcome, const EventClaim& claim) {
    if (std::holds_alternative<StreamEvent>(outcome)) {
        auto event = claim.copy();
        // Given up already: nobody will read this value.
        if (!event) return Ref::borrow(Py_None);
        return event_tuple(*event);
    }
    if (std::holds_alternative<StreamTimedOut>(outcome)) return Ref::borrow(Py_False);
    return Ref::borrow(Py_None);
}

}  // namespace corvane::py
