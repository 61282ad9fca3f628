// Shared pieces of the network node's tests beyond those of every test
// binary (tests/cpp/support): an environment variable set for a scope, and
// coroutines on a context the test thread drives, so that "queued" and
// "still waiting" are facts.
#pragma once

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ostream>
#include <string>

#include "../support/runtime_support.hpp"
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

using test_support::block_on;
using test_support::CapturedRecord;
using test_support::CapturingSubscriber;
using test_support::eventually;
using test_support::kDeadline;
using test_support::log_capture;
using test_support::log_capture_ptr;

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

}  // namespace corvane::net::testing
