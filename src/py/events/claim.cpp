#include "py/events/claim.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "py/events/stream.hpp"

namespace corvane::py {

EventClaim::~EventClaim() {
    const bool unread = stage_ == Stage::OnItsWay || (stage_ == Stage::HandedOver && reads_ == 0);
    if (unread && event_) stream_->give_back(std::move(*event_));
}

asio::awaitable<void> EventClaim::until_given_up() { co_await given_up_->async_wait(asio::use_awaitable); }

void EventClaim::hold_place(ReaderLock::Ticket place) noexcept {
    std::lock_guard lock(mutex_);
    place_number_ = place.number();
    place_ = std::move(place);
}

std::uint64_t EventClaim::place_number() const noexcept {
    std::lock_guard lock(mutex_);
    return place_number_;
}

void EventClaim::leave_place() noexcept {
    ReaderLock::Ticket gone;
    std::lock_guard lock(mutex_);
    gone = std::move(place_);
}

EventClaim::Took EventClaim::take_from(net::Subscription& sub) {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::Waiting) return Took::Unwanted;
    net::TryTake t = sub.try_take();
    if (auto* taken = std::get_if<net::Taken>(&t)) {
        event_ = std::move(*taken);
        stage_ = Stage::OnItsWay;
        return Took::Event;
    }
    return std::holds_alternative<net::TryNextClosed>(t) ? Took::Closed : Took::Empty;
}

void EventClaim::keep(net::Taken taken) {
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::Waiting) {
            event_ = std::move(taken);
            stage_ = Stage::OnItsWay;
            return;
        }
    }
    stream_->give_back(std::move(taken));
}

void EventClaim::give_back_if(Stage from) noexcept {
    std::optional<net::Taken> back;
    ReaderLock::Ticket place;
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::Waiting && from == Stage::OnItsWay) {
            stage_ = Stage::Done;  // what the read takes later goes straight back
        } else {
            if (stage_ != from) return;
            back = std::exchange(event_, std::nullopt);
            went_back_ = from == Stage::HandedOver;
            stage_ = Stage::Done;
        }
        place = std::move(place_);
    }
    // The event is back before the turn passes: no reader behind this one
    // can take a later event first.
    if (back) stream_->give_back(std::move(*back));
    place = ReaderLock::Ticket{};
    if (given_up_) given_up_->open_forever();
}

void EventClaim::give_up() noexcept { give_back_if(Stage::OnItsWay); }

std::optional<net::Event> EventClaim::copy() const {
    std::lock_guard lock(mutex_);
    if (!event_) return std::nullopt;
    return event_->event;
}

void EventClaim::handed_over() noexcept {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::OnItsWay) stage_ = Stage::HandedOver;
}

void EventClaim::outcome_read() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::HandedOver) {
            ++reads_;
            return;
        }
    }
    give_up();
}

void EventClaim::await_began() noexcept {
    std::lock_guard lock(mutex_);
    ++awaits_;
}

void EventClaim::await_ended() noexcept {
    {
        std::lock_guard lock(mutex_);
        --awaits_;
        if (stage_ == Stage::HandedOver) {
            event_.reset();
            stage_ = Stage::Done;
            return;
        }
    }
    give_up();
}

void EventClaim::await_stopped(int own_reads) noexcept {
    {
        std::lock_guard lock(mutex_);
        --awaits_;
        reads_ -= std::min(own_reads, reads_);
        if (stage_ != Stage::HandedOver) return;
        // Another awaiter still gets it on its wake-up.
        if (awaits_ > 0) return;
        if (reads_ > 0) {
            // Other code read it first: the event is theirs.
            event_.reset();
            stage_ = Stage::Done;
            return;
        }
    }
    give_back_if(Stage::HandedOver);
}

bool EventClaim::went_back() const noexcept {
    std::lock_guard lock(mutex_);
    return went_back_;
}

std::optional<net::Taken> EventClaim::take() {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::OnItsWay) return std::nullopt;
    stage_ = Stage::Done;
    return std::exchange(event_, std::nullopt);
}

}  // namespace corvane::py
