#pragma once

// How a read of an EventSub ended. An event is not carried here but kept
// in the read's claim: the stream moves on to the next reader as soon as
// the outcome is known (delivery may wait for an idle or blocked event
// loop, and other readers must not wait for it), and a caller that gives
// up meanwhile must find the event at once to put it back.

#include <variant>

#include "proto/result.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

struct StreamEvent {};
struct StreamClosed {};
struct StreamTimedOut {};
// Nobody awaits the read any more; it took nothing.
struct StreamUnwanted {};
using StreamOutcome = std::variant<StreamEvent, StreamClosed, StreamTimedOut, StreamUnwanted>;
using StreamResult = Result<StreamOutcome, ApiError>;

}  // namespace corvane::py
