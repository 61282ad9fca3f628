#include "py/events/claim.hpp"

#include <algorithm>
#include <utility>

#include "py/events/stream.hpp"

namespace corvane::py {

EventClaim::~EventClaim() {
    const bool unread = stage_ == Stage::OnItsWay || (stage_ == Stage::HandedOver && reads_ == 0);
    if (unread && event_) stream_->give_back(std::move(*event_));
}

bool EventClaim::waits_for(std::shared_ptr<ReadSink> sink) noexcept {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    return stage_ == Stage::Waiting;
}

std::shared_ptr<ReadSink> EventClaim::sink() const noexcept {
    std::lock_guard lock(mutex_);
    return sink_;
}

bool EventClaim::waiting() const noexcept {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::Waiting;
}

bool EventClaim::over() const noexcept {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::Done;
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
    std::shared_ptr<ReadSink> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::Waiting && from == Stage::OnItsWay) {
            stage_ = Stage::Done;  // what the read takes later goes straight back
            abandoned = sink_;
        } else {
            if (stage_ != from) return;
            back = std::exchange(event_, std::nullopt);
            went_back_ = from == Stage::HandedOver;
            stage_ = Stage::Done;
        }
    }
    if (back) stream_->give_back(std::move(*back));
    if (abandoned) abandoned->abandoned();
}

void EventClaim::give_up() noexcept { give_back_if(Stage::OnItsWay); }

bool EventClaim::withdraw() noexcept {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::Waiting) return false;
    stage_ = Stage::Done;
    return true;
}

std::optional<net::Event> EventClaim::copy() const {
    std::lock_guard lock(mutex_);
    if (!event_) return std::nullopt;
    return event_->event;
}

void EventClaim::handed_over() noexcept {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::OnItsWay) stage_ = Stage::HandedOver;
}

void EventClaim::refused() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::HandedOver && reads_ == 0) stage_ = Stage::OnItsWay;
    }
    give_up();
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

void EventClaim::future_gone() noexcept {
    bool handed_over = false;
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::HandedOver && reads_ > 0) {
            // Read already: it never goes back.
            event_.reset();
            stage_ = Stage::Done;
            return;
        }
        handed_over = stage_ == Stage::HandedOver;
    }
    // Only the future's own thread, this one, hands an event over or takes
    // it back, so that stage holds. A read waiting or on its way may be
    // moved on by the serving thread meanwhile; the give-up takes either.
    if (handed_over)
        give_back_if(Stage::HandedOver);
    else
        give_up();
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
