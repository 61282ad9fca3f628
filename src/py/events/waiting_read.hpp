#pragma once

// A read of EventSub.next() that found nothing to take at once: it waits on
// the runtime from the place in the queue of readers that next() took for
// it, and settles in its loop's lane while its turn is still held.

#include <memory>

#include "net/process_runtime.hpp"
#include "py/events/lane.hpp"

namespace corvane::py {

// Starts `read`, whose claim holds its place among the readers, on the
// runtime's workers. It steps aside as soon as its caller gives up (a
// cancel, its loop's close).
void start_waiting_read(net::ProcessRuntime& runtime, std::shared_ptr<LoopLane> lane,
                        std::shared_ptr<WaitingRead> read);

}  // namespace corvane::py
