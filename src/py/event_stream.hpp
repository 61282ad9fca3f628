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
#include "py/reader_lock.hpp"
#include "py/ref.hpp"

namespace corvane::py {

struct StreamClosed {};
struct StreamTimedOut {};
using StreamItem = std::variant<net::Event, StreamClosed, StreamTimedOut>;
class EventStream;

// One read's outcome, with the stream it came from so that an event the
// caller turns out not to take can go back. The reader's turn is released
// as soon as the outcome is known: delivery may wait for an idle or
// blocked event loop, and other readers must not wait for it. An event
// that goes back therefore may come after one another reader took
// meanwhile.
struct StreamRead {
    StreamItem item;
    std::shared_ptr<EventStream> stream;
};
using StreamResult = Result<StreamRead, ApiError>;

class EventStream {
public:
    explicit EventStream(std::shared_ptr<net::Subscription> subscription) : subscription_(std::move(subscription)) {}

    // The next queued event (a pending lost count first); nothing when none
    // is queued, the subscription is closed, or another reader waits.
    std::optional<net::Event> try_next();

    // Puts back what a read took but could not hand on (its caller gave up
    // at that moment), so the next read gets it first. Touches no Python.
    void give_back(StreamItem item) noexcept;

    // Waits for the next event. A timeout bounds the whole wait, the wait
    // for the reader lock included; an event ready when it runs out is
    // still returned. Closed and drained: StreamClosed, or Failed when the
    // node stopped on an internal error.
    static asio::awaitable<StreamResult> next(std::shared_ptr<EventStream> stream,
                                              std::optional<core::Duration> timeout);

private:
    ReaderLock lock_;
    std::shared_ptr<net::Subscription> subscription_;
};

// EventTuple, None (closed) or False (timed out); empty with a Python
// exception set when an object cannot be made. Needs the interpreter lock.
Ref stream_item_to_python(const StreamItem& item);
// Leaves the read's event in place: the bridge may still give it back
// after converting it, when the caller turns out to have gone.
inline Ref stream_read_to_python(StreamRead& read) { return stream_item_to_python(read.item); }

}  // namespace corvane::py
