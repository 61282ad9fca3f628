#pragma once

// What an EventSub reads from: the node's subscription and the reader lock
// that lets one read at a time take events from it.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "core/time.hpp"
#include "net/events.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"
#include "py/events/claim.hpp"
#include "py/events/reader_lock.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// How a read ended. An event is not carried here but kept in the read's
// claim: the reader's turn is released as soon as the outcome is known
// (delivery may wait for an idle or blocked event loop, and other readers
// must not wait for it), and a caller that gives up meanwhile must find the
// event at once to put it back.
struct StreamEvent {};
struct StreamClosed {};
struct StreamTimedOut {};
// Nobody awaits the read any more; it took nothing.
struct StreamUnwanted {};
using StreamOutcome = std::variant<StreamEvent, StreamClosed, StreamTimedOut, StreamUnwanted>;
using StreamResult = Result<StreamOutcome, ApiError>;

class EventStream {
public:
    explicit EventStream(std::shared_ptr<net::Subscription> subscription) : subscription_(std::move(subscription)) {}

    // The next queued event (a pending lost count first); nothing when none
    // is queued, the subscription is closed, or another reader waits.
    std::optional<net::Taken> try_take();

    // Puts back what a read took but could not hand on, at its place in the
    // queue, ahead of everything published after it. Touches no Python.
    void give_back(net::Taken taken) noexcept;

    // A place in the queue of readers, taken at once: reads are served in
    // the order they took their places.
    ReaderLock::Ticket place() { return lock_.join(); }

    // Waits for the next event and leaves it in `claim`, which the caller
    // made for this read and which holds the stream. A timeout bounds the
    // whole wait, the wait for the reader lock included; an event ready
    // when it runs out is still taken. Closed and drained: StreamClosed, or
    // Failed when the node stopped on an internal error. The turn passes
    // once the outcome is known.
    static asio::awaitable<StreamResult> next(std::shared_ptr<EventClaim> claim, std::optional<core::Duration> timeout);

    // The same for a claim that holds its place already, which it keeps:
    // the turn passes when the claim leaves its place or is given up.
    static asio::awaitable<StreamResult> read(std::shared_ptr<EventClaim> claim, std::optional<net::Instant> deadline);

private:
    ReaderLock lock_;
    std::shared_ptr<net::Subscription> subscription_;
};

// EventTuple (of the event in `claim`), None (closed, or nobody awaits it)
// or False (timed out);
// empty with a Python exception set when an object cannot be made. Needs
// the interpreter lock.
Ref stream_outcome_to_python(const StreamOutcome& outcome, const EventClaim& claim);

}  // namespace corvane::py
