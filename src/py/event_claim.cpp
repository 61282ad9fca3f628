/*
 * Tracks one read's event through four stages under one mutex: Waiting until keep() stores it
 * (OnItsWay), HandedOver once the caller's future has it, Done once it is taken or given back.
 * Whichever side acts first changes the stage, and a later call checks the stage and does nothing
 * when it no longer fits. An event that leaves unread goes back to the stream through give_back,
 * always called outside the mutex.
 */
#include "py/event_claim.hpp"

#include <utility>

#include "py/event_stream.hpp"

namespace corvane::py {

EventClaim::~EventClaim() {
    // Waiting and Done hold no event; a handed-over event that someone asked the future for is
    // dropped with the claim rather than given back.
    const bool unread = stage_ == Stage::OnItsWay || (stage_ == Stage::HandedOver && !seen_);
    if (unread && event_) stream_->give_back(std::move(*event_));
}

bool EventClaim::wanted() const noexcept {
    // A closed loop makes the read unwanted even while it is still Waiting; the flag is read
    // without taking the mutex.
    if (loop_closed_ && loop_closed_->load()) return false;
    std::lock_guard lock(mutex_);
    return stage_ == Stage::Waiting;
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
    // Reached only when the caller gave up first and the stage is Done, so the event goes straight
    // back.
    stream_->give_back(std::move(taken));
}

void EventClaim::give_back_if(Stage from) noexcept {
    std::optional<net::Taken> back;
    {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::Waiting && from == Stage::OnItsWay) {
            stage_ = Stage::Done;  // what the read takes later goes straight back
            return;
        }
        if (stage_ != from) return;
        back = std::exchange(event_, std::nullopt);
        // Makes went_back_after_handover() report true, so the future holding this event does not
        // hand it out.
        went_back_ = from == Stage::HandedOver;
        stage_ = Stage::Done;
    }
    if (back) stream_->give_back(std::move(*back));
}

void EventClaim::give_up() noexcept { give_back_if(Stage::OnItsWay); }

void EventClaim::stopped_before_read() noexcept { give_back_if(Stage::HandedOver); }

std::optional<net::Event> EventClaim::copy() const {
    std::lock_guard lock(mutex_);
    if (!event_) return std::nullopt;
    return event_->event;
}

void EventClaim::handed_over() noexcept {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::OnItsWay) stage_ = Stage::HandedOver;
}

void EventClaim::seen() noexcept {
    std::lock_guard lock(mutex_);
    seen_ = true;
}

void EventClaim::taken() noexcept {
    // Declared before the lock, so the moved-out event is destroyed only after the mutex is
    // released.
    std::optional<net::Taken> gone;
    std::lock_guard lock(mutex_);
    // Only a handed-over event: one still on its way (a future completed by
    // someone else first) goes back or in through the completion.
    if (stage_ != Stage::HandedOver) return;
    gone = std::exchange(event_, std::nullopt);
    stage_ = Stage::Done;
}

bool EventClaim::went_back_after_handover() const noexcept {
    std::lock_guard lock(mutex_);
    return went_back_;
}

std::optional<net::Taken> EventClaim::take() {
    std::lock_guard lock(mutex_);
    // Only an event that was kept and not yet handed over or given back can be taken.
    if (stage_ != Stage::OnItsWay) return std::nullopt;
    stage_ = Stage::Done;
    return std::exchange(event_, std::nullopt);
}

}  // namespace corvane::py
