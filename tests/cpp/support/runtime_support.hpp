// What every test binary that runs the network node shares: a log
// subscriber that keeps every record (the process has one subscriber, so it
// is installed once, before the first test), a way to wait for a coroutine
// with a generous deadline, and a polling wait on conditions instead of
// fixed sleeps.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/api.hpp"

namespace corvane::test_support {

using namespace std::chrono_literals;

// Only a hang, or a sanitizer build on a loaded machine, comes near it.
inline constexpr std::chrono::seconds kDeadline{20};

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return v;
        return std::nullopt;
    }
};

class CapturingSubscriber final : public log::Subscriber {
public:
    bool enabled(log::Level level) const noexcept override {
        return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
    }
    void write(const log::Record& record) override {
        CapturedRecord r{record.level, std::string(record.target), std::string(record.message), {}};
        for (const auto& f : record.fields) r.fields.emplace_back(std::string(f.name), f.value);
        if (echo_errors_.load(std::memory_order_relaxed) && record.level >= log::Level::Error)
            std::fprintf(stderr, "%s\n", log::format_line(record).c_str());
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(r));
    }

    void set_min_level(log::Level level) { min_level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    // Shows ERROR records on stderr as they come, for tests whose failures
    // are easier to read with them.
    void set_echo_errors(bool on) { echo_errors_.store(on, std::memory_order_relaxed); }

    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Records whose message is `message` and which carry every field given.
    std::vector<CapturedRecord> matching(std::string_view message,
                                         std::vector<std::pair<std::string, std::string>> fields = {}) const {
        std::vector<CapturedRecord> out;
        std::lock_guard lock(mutex_);
        for (const auto& r : records_) {
            if (r.message != message) continue;
            bool all = true;
            for (const auto& [name, value] : fields) all = all && r.field(name) == value;
            if (all) out.push_back(r);
        }
        return out;
    }
    std::size_t count(std::string_view message, std::vector<std::pair<std::string, std::string>> fields = {}) const {
        return matching(message, std::move(fields)).size();
    }

private:
    std::atomic<int> min_level_{static_cast<int>(log::Level::Trace)};
    std::atomic<bool> echo_errors_{false};
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

inline std::shared_ptr<CapturingSubscriber> log_capture_ptr() {
    static const auto capture = std::make_shared<CapturingSubscriber>();
    return capture;
}
inline CapturingSubscriber& log_capture() { return *log_capture_ptr(); }

class LogCaptureEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (!log::install(log_capture_ptr()) && log::current() != log_capture_ptr())
            ADD_FAILURE() << "another log subscriber was installed before the tests";
    }
};

inline ::testing::Environment* const kLogCaptureEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// Runs `work` on `ex` and waits for it. A hang fails the test after the
// deadline; the work is then cancelled and waited for, so that it no longer
// touches the test's objects. If even the cancellation is ignored the
// process stops rather than run on with a coroutine that points into a
// finished test. A failure inside the work is rethrown.
template <class T>
std::optional<T> block_on(asio::io_context::executor_type ex, asio::awaitable<T> work,
                          std::chrono::seconds limit = kDeadline) {
    const auto give_up = std::chrono::steady_clock::now() + 2 * limit;
    auto r = net::run_blocking(ex, std::move(work),
                               core::Duration::from_secs(static_cast<std::uint64_t>(limit.count())), [give_up] {
                                   if (std::chrono::steady_clock::now() < give_up) return false;
                                   std::fprintf(stderr, "the awaited work ignores cancellation; stopping\n");
                                   std::abort();
                               });
    switch (r.status) {
        case net::RunStatus::Done:
            return std::move(r.value);
        case net::RunStatus::Failed:
            std::rethrow_exception(r.failure);
        case net::RunStatus::TimedOut:
        case net::RunStatus::Cancelled:
            break;
    }
    ADD_FAILURE() << "the awaited work did not end within " << limit.count() << " s";
    return std::nullopt;
}

inline bool block_on(asio::io_context::executor_type ex, asio::awaitable<void> work,
                     std::chrono::seconds limit = kDeadline) {
    auto as_value = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
        co_await std::move(w);
        co_return true;
    }(std::move(work));
    return block_on<bool>(ex, std::move(as_value), limit).has_value();
}

// Looks at `done` every few milliseconds until it holds; false after the
// deadline.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace corvane::test_support
