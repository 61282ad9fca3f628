#pragma once

// What an EventSub reads from: the node's subscription, and the reads that
// wait for its events, served the way asyncio.Queue serves its getters.
// The stream keeps its waiting reads in the order they began to wait and
// hands each event, as it is published or given back, to the first read
// that still wants one; a read given up is only marked, and skipped. No
// read has a task or a parked wait of its own, and the stream holds its
// waiting reads weakly: a read whose caller let go of it is simply gone.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/time.hpp"
#include "net/doubling_sweep.hpp"
#include "net/events.hpp"
#include "py/events/claim.hpp"
#include "py/events/outcome.hpp"
#include "py/ref.hpp"

namespace corvane::py {

class EventStream final : public net::ReadyListener, public std::enable_shared_from_this<EventStream> {
public:
    // Made with std::make_shared: the subscription tells the stream of new
    // events through a weak reference to it.
    explicit EventStream(std::shared_ptr<net::Subscription> subscription) : subscription_(std::move(subscription)) {}
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next queued event (a pending lost count first); nothing when none
    // is queued, the subscription is closed, or a read waits.
    std::optional<net::Taken> try_take();

    // Puts back what a read took but could not hand on, at its place in the
    // queue, ahead of everything published after it. Touches no Python.
    void give_back(net::Taken taken) noexcept;

    // The read of `claim` waits, behind every read waiting already, for the
    // next event or the close; `sink` hears how it ends, at once when an
    // event is queued for it. Throws only when there is no memory for it,
    // and then it does not wait.
    void wait(const std::shared_ptr<EventClaim>& claim, std::shared_ptr<ReadSink> sink);

    // Waits for the next event and leaves it in `claim`, which the caller
    // made for this read and which holds the stream. A timeout bounds the
    // whole wait, the wait behind other reads included; an event ready
    // when it runs out is still taken. Closed and drained: StreamClosed, or
    // Failed when the node stopped on an internal error. A read whose
    // claim is given up meanwhile ends as StreamUnwanted, taking nothing.
    static asio::awaitable<StreamResult> next(std::shared_ptr<EventClaim> claim, std::optional<core::Duration> timeout);

    // The waiting reads the stream still keeps, those given up but not yet
    // swept out included.
    std::size_t kept_reads() const;

    void subscription_ready() noexcept override;

private:
    // What one pass of serving leaves to do once the lock is released: let
    // go of the claims it served (a sink may hold a claim only weakly, and a
    // claim that goes with its event gives the event back, which comes back
    // into the stream), then flush the sinks it served, in that order.
    struct Pass {
        std::vector<std::shared_ptr<EventClaim>> claims;
        std::vector<std::shared_ptr<ReadSink>> sinks;
        void finish() noexcept;
    };
    // Serves the reads at the front for as long as events are queued.
    // Under mutex_.
    void serve_locked(Pass& pass) noexcept;
    // Drops the reads at the front that are gone or given up; whether a
    // read still waits. Under mutex_.
    bool someone_waits_locked() noexcept;

    std::shared_ptr<net::Subscription> subscription_;
    mutable std::mutex mutex_;
    std::deque<std::weak_ptr<EventClaim>> waiting_;
    // Reads gone or given up are swept out: a storm of them behind a live
    // read costs O(1) each, amortised.
    net::DoublingSweep sweep_{16};
    bool listening_ = false;
};

// EventTuple (of the event in `claim`), None (closed, or nobody awaits it)
// or False (timed out);
// empty with a Python exception set when an object cannot be made. Needs
// the interpreter lock.
Ref stream_outcome_to_python(const StreamOutcome& outcome, const EventClaim& claim);

}  // namespace corvane::py
