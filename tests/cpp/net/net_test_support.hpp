// Shared pieces of the network node's tests: a log subscriber that keeps
// every record (the process has one subscriber, so it is installed once for
// the whole test binary), and ways to wait for a coroutine or a condition
// with a generous deadline instead of a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/log.hpp"
#include "net/task.hpp"

namespace corvane::net {

// Failure messages name the outcome instead of showing its bytes.
inline void PrintTo(TaskOutcome o, std::ostream* os) {
    *os << (o == TaskOutcome::Completed ? "Completed" : o == TaskOutcome::Aborted ? "Aborted" : "Panicked");
}

}  // namespace corvane::net

namespace corvane::net::testing {

using namespace std::chrono_literals;

// Long enough for a loaded machine or a sanitizer build; only a hang
// reaches it.
inline constexpr std::chrono::seconds kDeadline{10};

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class CapturingSubscriber final : public log::Subscriber {
public:
    bool enabled(log::Level level) const noexcept override {
        return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
    }
    void write(const log::Record& record) override {
        CapturedRecord r{record.level, std::string(record.target), std::string(record.message), {}};
        for (const auto& f : record.fields) r.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(r));
    }

    void set_min_level(log::Level level) { min_level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<CapturedRecord> matching(std::string_view message) const {
        std::vector<CapturedRecord> out;
        std::lock_guard lock(mutex_);
        for (const auto& r : records_)
            if (r.message == message) out.push_back(r);
        return out;
    }

private:
    std::atomic<int> min_level_{static_cast<int>(log::Level::Trace)};
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

inline std::shared_ptr<CapturingSubscriber> log_capture_ptr() {
    static const auto capture = std::make_shared<CapturingSubscriber>();
    return capture;
}
inline CapturingSubscriber& log_capture() { return *log_capture_ptr(); }

// Installs the capturing subscriber before the first test runs.
class LogCaptureEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (!log::install(log_capture_ptr()) && log::current() != log_capture_ptr())
            ADD_FAILURE() << "another log subscriber was installed before the tests";
    }
};

inline ::testing::Environment* const kLogCaptureEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// Sets or clears one environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs `work` on a strand of `ex` and blocks until it ends. A hang fails
// the test after the deadline and cancels the work, so that it no longer
// touches the test's objects; if even the cancellation is ignored the
// process stops rather than run on with a dangling coroutine.
template <class T>
std::optional<T> run_for(asio::io_context::executor_type ex, asio::awaitable<T> work,
                         std::chrono::seconds limit = kDeadline) {
    auto strand = asio::make_strand(ex);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(w));
    }(std::move(work));
    asio::co_spawn(
        strand, std::move(wrapped),
        asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr e, std::optional<T> v) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value(std::move(v));
        }));
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    ADD_FAILURE() << "the awaited work did not end within " << limit.count() << " s";
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the awaited work ignores cancellation; stopping the test binary\n");
        std::abort();
    }
    try {
        (void)future.get();
    } catch (...) {
    }
    return std::nullopt;
}

inline bool run_for(asio::io_context::executor_type ex, asio::awaitable<void> work,
                    std::chrono::seconds limit = kDeadline) {
    auto as_value = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
        co_await std::move(w);
        co_return true;
    }(std::move(work));
    return run_for<bool>(ex, std::move(as_value), limit).has_value();
}

// The end of a coroutine spawned on a driven context: its value, or the
// exception that ended it.
template <class T>
struct Ended {
    bool done = false;
    std::exception_ptr error;
    T value{};
};

template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> work, Ended<T>& out) {
    asio::co_spawn(io, std::move(work), [&out](std::exception_ptr e, T v) {
        out.done = true;
        out.error = e;
        out.value = std::move(v);
    });
}

template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> work, Ended<T>& out, asio::cancellation_signal& signal) {
    asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, T v) {
                       out.done = true;
                       out.error = e;
                       out.value = std::move(v);
                   }));
}

// Runs handlers of a context driven by the test thread until `done` holds;
// false after the deadline.
template <class Pred>
bool drive_until(asio::io_context& io, Pred done, std::chrono::seconds limit = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(10ms);
    }
    return true;
}

// Spins, yielding the processor, until `done` holds; false after the
// deadline.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace corvane::net::testing
