#pragma once

// One read's hold on the event it takes, from the moment it leaves the
// queue until code reads it from the read's future. Until then the event
// is the subscription's: whichever way the read ends without being read
// (cancelled, its await stopped, its future freed, its loop closed), the
// event goes back where it stood in the queue, so that no later read can
// get ahead of it. Ready reads and reads that had to wait go through the
// same claim. Touches no Python.

#include <memory>
#include <mutex>
#include <optional>

#include "net/events.hpp"
#include "py/events/outcome.hpp"

namespace corvane::py {

class EventClaim;
class EventStream;

// Where the outcome of a read that waits goes, once the stream has served
// it.
class ReadSink {
public:
    virtual ~ReadSink() = default;
    // Under the stream's lock, in the order the reads began to wait: the
    // read of `claim` is over, with its event (if any) kept in the claim.
    // Must neither come back into the stream nor run Python code.
    virtual void served(const std::shared_ptr<EventClaim>& claim, StreamResult result) noexcept = 0;
    // The read was given up before it was served; it will take nothing.
    virtual void abandoned() noexcept {}
    // After a pass that served reads of this sink, outside the stream's
    // lock and once the stream has let go of the claims it served: reads
    // are handed on from here, so that nothing the stream held can keep a
    // read alive after its caller let go of it.
    virtual void flush() noexcept {}
};

class EventClaim {
public:
    explicit EventClaim(std::shared_ptr<EventStream> stream) noexcept : stream_(std::move(stream)) {}
    EventClaim(const EventClaim&) = delete;
    EventClaim& operator=(const EventClaim&) = delete;
    // An event still on its way, or handed over and read by nobody (a
    // future dropped unread), goes back.
    ~EventClaim();

    EventStream& stream() const noexcept { return *stream_; }

    // The read waits from now on, and `sink` hears how it ends; false when
    // it was given up already and will wait for nothing.
    bool waits_for(std::shared_ptr<ReadSink> sink) noexcept;
    std::shared_ptr<ReadSink> sink() const noexcept;

    // Whether the read still waits for an event: not served, not given up.
    bool waiting() const noexcept;
    // Whether the read is over for its waiting sink: given up, or its
    // event read or gone back.
    bool over() const noexcept;

    // From the stream serving its waiting reads in order: takes the next
    // event of `sub` and keeps it, unless the caller has given up
    // (Unwanted), in one step with the give-up, so that nothing is taken
    // once the caller is gone.
    enum class Took { Event, Empty, Closed, Unwanted };
    Took take_from(net::Subscription& sub);

    // The same for an event the caller took itself: keeps it, or puts it
    // straight back when the caller has given up already.
    void keep(net::Taken taken);

    // The caller gave up before it got the event: an event on its way goes
    // back now, and one the read takes later goes back as it is taken. An
    // event already handed over stays.
    void give_up() noexcept;

    // A give-up that takes effect only while nothing has been taken yet:
    // false when the read was served already (its outcome is on its way).
    bool withdraw() noexcept;

    // A copy of the event on its way, for its Python value.
    std::optional<net::Event> copy() const;

    // The event is in the caller's future now, still unread.
    void handed_over() noexcept;

    // The future refused the event it was being handed (it was cancelled
    // or completed meanwhile): the event goes back, as if never handed
    // over.
    void refused() noexcept;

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

    // The read's future is gone: an event it holds unread, or one still on
    // its way, goes back now, and a read still waiting steps aside, however
    // long others hold the claim (the thread that served it, on its way out
    // of the stream, say), so that the caller's next read gets that event
    // first.
    void future_gone() noexcept;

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
    mutable std::mutex mutex_;
    std::shared_ptr<ReadSink> sink_;
    Stage stage_ = Stage::Waiting;
    bool went_back_ = false;
    int reads_ = 0;   // outcome reads of the handed-over event
    int awaits_ = 0;  // awaits of the future that began and have not ended
    std::optional<net::Taken> event_;
};

}  // namespace corvane::py
