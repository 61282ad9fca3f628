#pragma once

// The process-wide log pipeline a host program steers while it runs: one
// subscriber that filters by a threshold and sends each record either to
// stderr or into a bounded buffer the host drains. The subscriber is stateless;
// the threshold, the route and the buffer live here for the whole process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/log.hpp"

namespace corvane::net {
class Notify;
}

namespace corvane::log {

// 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
using Threshold = std::uint8_t;

inline constexpr std::size_t kBufferCapacity = 4096;

// The threshold that lets `level` and everything more severe through, or 0.
Threshold threshold_for(std::optional<Level> most_verbose) noexcept;
// Read from CORVANE_LOG now.
Threshold threshold_from_env() noexcept;
// The threshold for a Python `logging` level number: 5 or less lets
// everything through, 51 or more nothing.
Threshold threshold_for_python_level(std::int64_t level) noexcept;
// The Python `logging` number of a level: TRACE 5 ... ERROR 40.
std::uint8_t python_level_number(Level level) noexcept;

Threshold threshold() noexcept;
void set_threshold(Threshold t) noexcept;
// Records from now on go to the buffer (true) or to stderr (false).
void set_route_to_buffer(bool to_buffer) noexcept;
bool routed_to_buffer() noexcept;

// The subscriber that serves the pipeline above.
class RoutedSubscriber final : public Subscriber {
public:
    bool enabled(Level level) const noexcept override;
    void write(const Record& record) override;
};

// Installs a RoutedSubscriber as the process-global subscriber unless a
// subscriber was installed earlier; false when one was.
bool install_routed_subscriber();

struct BufferedRecord {
    std::string target;
    std::uint8_t level;  // the Python `logging` number
    std::string message;
};

struct Drained {
    std::vector<BufferedRecord> records;  // oldest first
    std::uint64_t dropped = 0;
};

// The message followed by " name=value" for every field.
std::string record_text(const Record& record);

// Appends one record, evicting the oldest when full.
void buffer_push(BufferedRecord record);
// Takes every buffered record and the count of evicted ones.
Drained buffer_drain();
// True when a record is buffered or records were evicted since the last
// drain.
bool buffer_pending();
// Waits up to `limit` for buffer_pending(); the caller must not hold any
// lock that a logging thread takes.
bool buffer_wait(std::chrono::nanoseconds limit);
// Signalled after each buffered record; wakes every waiting task. Wait with
// async_wait_unless(buffer_pending), so that a record buffered between the
// check and the wait is never missed.
net::Notify& buffer_wakeup();

}  // namespace corvane::log
