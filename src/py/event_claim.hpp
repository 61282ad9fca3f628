#pragma once

// One read's hold on the event it takes, from the moment it leaves the
// queue until the reader's code has it. The read fills it while it still
// has the reader's turn; a caller that gives up empties it at once, on its
// own thread, putting the event back where it stood in the queue, so that
// no later read can get ahead of it. Touches no Python.

#include <memory>
#include <mutex>
#include <optional>

#include "net/events.hpp"
#include "py/loop_watch.hpp"

namespace corvane::py {

class EventStream;

class EventClaim {
public:
    // `loop_closed`, when known, is raised once the future the event is
    // meant for can no longer get it.
    explicit EventClaim(std::shared_ptr<EventStream> stream, LoopClosed loop_closed = nullptr) noexcept
        : stream_(std::move(stream)), loop_closed_(std::move(loop_closed)) {}
    EventClaim(const EventClaim&) = delete;
    EventClaim& operator=(const EventClaim&) = delete;
    // An event still on its way, or handed over but never asked for, goes
    // back: nobody ever got it.
    ~EventClaim();

    EventStream& stream() const noexcept { return *stream_; }

    // Whether anyone can still get the event: a read that nobody awaits any
    // more (given up, or its future's loop closed) takes none, so that it
    // costs the readers behind it nothing.
    bool wanted() const noexcept;

    // From the read, with the reader's turn held: keeps the event, or puts
    // it straight back when the caller has given up already.
    void keep(net::Taken taken);

    // The caller gave up before it got the event: an event on its way goes
    // back now, and one the read takes later goes back as it is taken. An
    // event already handed over stays with the caller.
    void give_up() noexcept;

    // A copy of the event on its way, for its Python value.
    std::optional<net::Event> copy() const;

    // The event reached its caller's future; it is kept there until the
    // caller's code reads it, in case that code is stopped first.
    void handed_over() noexcept;
    // Someone asked the future for the event: when the future goes, the
    // event goes with it. A future nobody asked goes with its event given
    // back: it was left pending and forgotten, and the event never read.
    void seen() noexcept;
    // The awaiting code read it.
    void taken() noexcept;
    // The code that awaited the future was stopped before it read the
    // event: it goes back. Nothing happens unless the event was handed over
    // and is still unread.
    void stopped_before_read() noexcept;
    // Whether the event went back after it had been handed over; the future
    // that holds it must then not hand it out.
    bool went_back_after_handover() const noexcept;

    // The event, for a caller that waited for it on its own thread.
    std::optional<net::Taken> take();

private:
    enum class Stage { Waiting, OnItsWay, HandedOver, Done };
    // Moves the event out under the lock and gives it back outside it.
    void give_back_if(Stage from) noexcept;

    std::shared_ptr<EventStream> stream_;
    LoopClosed loop_closed_;
    mutable std::mutex mutex_;
    Stage stage_ = Stage::Waiting;
    bool went_back_ = false;
    bool seen_ = false;
    std::optional<net::Taken> event_;
};

}  // namespace corvane::py
