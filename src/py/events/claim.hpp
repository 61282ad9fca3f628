#pragma once

// One read's hold on the event it takes, from the moment it leaves the
// queue until code reads it from the read's future. Until then the event
// is the subscription's: whichever way the read ends without being read
// (cancelled, its await stopped, its future freed, its loop closed), the
// event goes back where it stood in the queue, so that no later read can
// get ahead of it. Ready reads and reads that had to wait go through the
// same claim. Touches no Python.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "net/events.hpp"
#include "net/notify.hpp"
#include "py/events/reader_lock.hpp"

namespace corvane::py {

class EventStream;

class EventClaim {
public:
    explicit EventClaim(std::shared_ptr<EventStream> stream) noexcept : stream_(std::move(stream)) {}
    // For a read that waits on the runtime for its caller, who may give up
    // meanwhile: see until_given_up.
    struct WaitsOnRuntime {};
    EventClaim(std::shared_ptr<EventStream> stream, WaitsOnRuntime)
        : stream_(std::move(stream)), given_up_(std::make_unique<net::Notify>()) {}
    EventClaim(const EventClaim&) = delete;
    EventClaim& operator=(const EventClaim&) = delete;
    // An event still on its way, or handed over and read by nobody (a
    // future dropped unread), goes back.
    ~EventClaim();

    EventStream& stream() const noexcept { return *stream_; }

    // Completes once the caller has given up: a read still waiting for its
    // turn or an event races this, to step aside at once rather than at
    // the next event. Only for a claim made with WaitsOnRuntime.
    asio::awaitable<void> until_given_up();

    // The read's place among the readers, held until the read is over or
    // its caller gives up: a read given up lets the readers behind it go
    // on at once, even before it has heard of the give-up itself.
    void hold_place(ReaderLock::Ticket place) noexcept;
    // The number of the place held, for the wait for its turn.
    std::uint64_t place_number() const noexcept;
    // The read is over: the turn passes.
    void leave_place() noexcept;

    // From the read, with the reader's turn held: takes the next event of
    // `sub` and keeps it, unless the caller has given up (Unwanted), in one
    // step with the give-up, so that nothing is taken once the read's place
    // is gone.
    enum class Took { Event, Empty, Closed, Unwanted };
    Took take_from(net::Subscription& sub);

    // The same for an event the caller took itself: keeps it, or puts it
    // straight back when the caller has given up already.
    void keep(net::Taken taken);

    // The caller gave up before it got the event: an event on its way goes
    // back now, and one the read takes later goes back as it is taken. An
    // event already handed over stays.
    void give_up() noexcept;

    // A copy of the event on its way, for its Python value.
    std::optional<net::Event> copy() const;

    // The event is in the caller's future now, still unread.
    void handed_over() noexcept;

    // Code asked the future for its outcome and got it. When that is the
    // event, it is read and can no longer go back; any other outcome (the
    // caller completed the future itself) lets the read's event go back.
    void outcome_read() noexcept;

    // An await of the future began; each one that began ends in one of the
    // two ways below.
    void await_began() noexcept;

    // The awaiting code got the future's outcome.
    void await_ended() noexcept;

    // The code awaiting the future was stopped before its await returned:
    // the event goes back unless another await of the future is still
    // waiting for it, or code other than the awaiters read it. A task
    // stopped in the step its event arrived asks for the outcome on its
    // wake-up, right before the stop is thrown into its await: that is
    // `own_reads` reads of its own (1 for a task's stop, 0 for a close).
    void await_stopped(int own_reads) noexcept;

    // Whether the event went back after it had been handed over; the future
    // that holds it then reads as cancelled.
    bool went_back() const noexcept;

    // The event, for a caller that waited for it on its own thread.
    std::optional<net::Taken> take();

private:
    enum class Stage { Waiting, OnItsWay, HandedOver, Done };
    // Moves the event out under the lock and gives it back outside it.
    void give_back_if(Stage from) noexcept;

    std::shared_ptr<EventStream> stream_;
    const std::unique_ptr<net::Notify> given_up_;
    mutable std::mutex mutex_;
    ReaderLock::Ticket place_;
    std::uint64_t place_number_ = 0;
    Stage stage_ = Stage::Waiting;
    bool went_back_ = false;
    int reads_ = 0;   // outcome reads of the handed-over event
    int awaits_ = 0;  // awaits of the future that began and have not ended
    std::optional<net::Taken> event_;
};

}  // namespace corvane::py
