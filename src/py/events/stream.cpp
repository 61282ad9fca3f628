#include "py/events/stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "net/clock.hpp"
#include "net/notify.hpp"
#include "py/events/room.hpp"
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

// The sink of a read whose caller waits for it on the runtime.
class AwaitedRead final : public ReadSink {
public:
    void served(const std::shared_ptr<EventClaim>&, StreamResult result) noexcept override { end(std::move(result)); }
    void abandoned() noexcept override { end(StreamResult(StreamUnwanted{})); }

    std::optional<StreamResult> outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }
    net::Notify& ended() noexcept { return ended_; }

private:
    void end(StreamResult result) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return;
            outcome_ = std::move(result);
        }
        ended_.open_forever();
    }

    std::mutex mutex_;
    std::optional<StreamResult> outcome_;
    net::Notify ended_;
};

// A read gone with its caller, or given up. A claim that goes here with its
// last reference never held an event: letting it go never comes back into
// the stream, whose lock may be held.
bool no_longer_waits(const std::weak_ptr<EventClaim>& read) {
    auto claim = read.lock();
    return !claim || !claim->waiting();
}

}  // namespace

std::optional<net::Taken> EventStream::try_take() {
    std::lock_guard lock(mutex_);
    if (someone_waits_locked()) return std::nullopt;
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

void EventStream::wait(const std::shared_ptr<EventClaim>& claim, std::shared_ptr<ReadSink> sink) {
    if (!claim->waits_for(sink)) {
        sink->abandoned();
        return;
    }
    Pass pass;
    {
        std::lock_guard lock(mutex_);
        if (!listening_) {
            subscription_->listen(weak_from_this());
            listening_ = true;
        }
        sweep_.before_add(waiting_, no_longer_waits);
        waiting_.push_back(claim);
        serve_locked(pass);
    }
    pass.finish();
}

void EventStream::subscription_ready() noexcept {
    Pass pass;
    {
        std::lock_guard lock(mutex_);
        serve_locked(pass);
    }
    pass.finish();
}

void EventStream::Pass::finish() noexcept {
    claims.clear();
    for (auto& sink : sinks) sink->flush();
    sinks.clear();
}

std::size_t EventStream::kept_reads() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool EventStream::someone_waits_locked() noexcept {
    while (!waiting_.empty() && no_longer_waits(waiting_.front())) waiting_.pop_front();
    return !waiting_.empty();
}

void EventStream::serve_locked(Pass& pass) noexcept {
    while (!waiting_.empty()) {
        auto claim = waiting_.front().lock();
        if (!claim) {
            waiting_.pop_front();
            continue;
        }
        try {
            make_room(pass.claims, 1);
            make_room(pass.sinks, 1);
        } catch (...) {
            // No memory to hold it past the lock: served later.
            return;
        }
        StreamResult result{StreamEvent{}};
        switch (claim->take_from(*subscription_)) {
            case EventClaim::Took::Empty:
                return;
            case EventClaim::Took::Unwanted:
                waiting_.pop_front();
                continue;
            case EventClaim::Took::Event:
                break;
            case EventClaim::Took::Closed:
                if (subscription_->close_reason() == net::CloseReason::InternalError)
                    result = err(ApiError::failed());
                else
                    result = StreamResult(StreamClosed{});
                break;
        }
        waiting_.pop_front();
        if (auto sink = claim->sink()) {
            sink->served(claim, std::move(result));
            if (pass.sinks.empty() || pass.sinks.back() != sink) pass.sinks.push_back(std::move(sink));
        }
        pass.claims.push_back(std::move(claim));
    }
}

asio::awaitable<StreamResult> EventStream::next(std::shared_ptr<EventClaim> claim,
                                                std::optional<core::Duration> timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Taken before the read joins the queue: a caller's timeout covers the
    // wait behind other readers too.
    std::optional<net::Instant> deadline;
    if (timeout) deadline = deadline_after(*timeout);
    auto read = std::make_shared<AwaitedRead>();
    claim->stream().wait(claim, read);
    if (!read->outcome()) {
        if (deadline) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
            co_await (read->ended().async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        } else {
            co_await read->ended().async_wait(asio::use_awaitable);
        }
    }
    if (auto outcome = read->outcome()) co_return std::move(*outcome);
    if (claim->withdraw()) co_return StreamTimedOut{};
    // Served as the time ran out: the outcome is on its way, and an event
    // ready when the time runs out is still taken.
    co_await read->ended().async_wait(asio::use_awaitable);
    co_return *read->outcome();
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
