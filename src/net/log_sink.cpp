#include "net/log_sink.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "net/notify.hpp"

namespace corvane::log {

namespace {

std::atomic<Threshold> g_threshold{2};
std::atomic<bool> g_to_buffer{false};

// Severity rank: ERROR 1 ... TRACE 5, so a record passes when its rank is at
// most the threshold.
Threshold rank(Level level) noexcept { return static_cast<Threshold>(5 - static_cast<int>(level)); }

// Lives for the whole process and is never destroyed: logging threads may
// still run while static destructors do.
struct LogBuffer {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<BufferedRecord> records;
    std::uint64_t dropped = 0;
    // Replaced in a forked child, where the parent's copy may be mid-use.
    net::Notify* wakeup = new net::Notify();
    // The child's replacement, made ahead in the parent: a child forked by
    // a process with other threads must not allocate (another thread may
    // have held the allocator's lock at the fork), so it only takes this
    // over. Guarded by the mutex.
    net::Notify* spare_wakeup = new net::Notify();

    LogBuffer() { pthread_atfork(&prepare, &parent, &child); }

    static void prepare() noexcept;
    static void parent() noexcept;
    static void child() noexcept;
};

LogBuffer& buffer() {
    static LogBuffer* b = new LogBuffer();
    return *b;
}

// A child forked while a logging thread held the mutex, or while threads
// waited on the condition variable, would inherit a lock nobody releases:
// take the mutex across the fork and give the child fresh primitives.
void LogBuffer::prepare() noexcept {
    LogBuffer& b = buffer();
    b.mutex.lock();
    // Missing only where a fork's child took it over: in that child.
    if (b.spare_wakeup) return;
    try {
        b.spare_wakeup = new net::Notify();
    } catch (const std::bad_alloc&) {
        // The child keeps the parent's wake-up: usable unless a thread of
        // the parent was inside it at the fork.
    }
}
void LogBuffer::parent() noexcept { buffer().mutex.unlock(); }
// Nothing here allocates or frees: only placement-new of primitives that own
// no memory, and pointer swaps.
void LogBuffer::child() noexcept {
    LogBuffer& b = buffer();
    new (&b.mutex) std::mutex();
    new (&b.cv) std::condition_variable();
    // The parent's wake-up may hold the parent's waiters, or its lock may
    // have been held by a thread that does not exist here: abandon it.
    if (b.spare_wakeup) b.wakeup = std::exchange(b.spare_wakeup, nullptr);
}

}  // namespace

Threshold threshold_for(std::optional<Level> most_verbose) noexcept { return most_verbose ? rank(*most_verbose) : 0; }

Threshold threshold_from_env() noexcept {
    const char* v = std::getenv("CORVANE_LOG");
    return threshold_for(level_from_env_value(v ? std::optional<std::string_view>(v) : std::nullopt));
}

Threshold threshold_for_python_level(std::int64_t level) noexcept {
    if (level <= 5) return 5;
    if (level <= 10) return 4;
    if (level <= 20) return 3;
    if (level <= 30) return 2;
    if (level <= 50) return 1;
    return 0;
}

std::uint8_t python_level_number(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return 5;
        case Level::Debug:
            return 10;
        case Level::Info:
            return 20;
        case Level::Warn:
            return 30;
        case Level::Error:
            return 40;
    }
    return 30;
}

Threshold threshold() noexcept { return g_threshold.load(std::memory_order_relaxed); }
void set_threshold(Threshold t) noexcept { g_threshold.store(t, std::memory_order_relaxed); }
void set_route_to_buffer(bool to_buffer) noexcept { g_to_buffer.store(to_buffer, std::memory_order_relaxed); }
bool routed_to_buffer() noexcept { return g_to_buffer.load(std::memory_order_relaxed); }

bool RoutedSubscriber::enabled(Level level) const noexcept { return rank(level) <= threshold(); }

std::string record_text(const Record& r) {
    std::string text(r.message);
    for (const auto& f : r.fields) text.append(" ").append(f.name).append("=").append(f.value);
    return text;
}

void RoutedSubscriber::write(const Record& record) {
    if (routed_to_buffer()) {
        buffer_push(BufferedRecord{std::string(record.target), python_level_number(record.level), record_text(record)});
        return;
    }
    std::string line = format_line(record);
    line.push_back('\n');
    // One stdio write takes the stream's lock for the whole line; a failed
    // write is ignored.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool install_routed_subscriber() { return install(std::make_shared<RoutedSubscriber>()); }

void buffer_push(BufferedRecord record) {
    LogBuffer& b = buffer();
    {
        std::lock_guard lock(b.mutex);
        if (b.records.size() >= kBufferCapacity) {
            b.records.pop_front();
            ++b.dropped;
        }
        b.records.push_back(std::move(record));
    }
    b.cv.notify_all();
    // Every waiting task, not just one: a single wake-up could go to a wait
    // whose future was already cancelled (or to one of several waits) and
    // leave the others asleep while a record is pending.
    b.wakeup->notify_all();
}

Drained buffer_drain() {
    LogBuffer& b = buffer();
    Drained out;
    std::lock_guard lock(b.mutex);
    out.records.reserve(b.records.size());
    for (auto& r : b.records) out.records.push_back(std::move(r));
    b.records.clear();
    out.dropped = b.dropped;
    b.dropped = 0;
    return out;
}

bool buffer_pending() {
    LogBuffer& b = buffer();
    std::lock_guard lock(b.mutex);
    return !b.records.empty() || b.dropped != 0;
}

bool buffer_wait(std::chrono::nanoseconds limit) {
    LogBuffer& b = buffer();
    std::unique_lock lock(b.mutex);
    const auto start = std::chrono::steady_clock::now();
    auto pending = [&] { return !b.records.empty() || b.dropped != 0; };
    while (!pending()) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= limit) break;
        // Whole milliseconds, rounded up, so a short wait is never a spin.
        // Each wait is capped so the clock arithmetic can never overflow.
        const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed),
                                   std::chrono::milliseconds(std::chrono::hours(1)));
        b.cv.wait_for(lock, left);
    }
    return pending();
}

net::Notify& buffer_wakeup() { return *buffer().wakeup; }

}  // namespace corvane::log
