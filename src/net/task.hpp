#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "net/notify.hpp"

namespace corvane::net {

enum class TaskOutcome { Completed, Aborted, Panicked };

using Strand = asio::strand<asio::io_context::executor_type>;

// A spawned task that can be awaited and aborted. The task runs on a strand
// of its own, where its cancellations are emitted too: Asio's cancellation
// signals are not thread-safe. Unlike a detached spawn, a failure that ends
// the task is kept, so a panic can be told from an abort.
class TaskHandle {
public:
    TaskHandle() = default;

    // Never blocks; the task is cancelled at its next suspension point.
    void abort() const;
    bool finished() const;
    // Waits for the task to end.
    asio::awaitable<TaskOutcome> join() const;
    // The outcome of a finished task.
    TaskOutcome outcome() const;
    explicit operator bool() const noexcept { return state_ != nullptr; }

    struct State {
        explicit State(Strand s) : strand(std::move(s)) {}
        Strand strand;
        asio::cancellation_signal signal;
        std::mutex mutex;
        bool done = false;
        bool abort_requested = false;
        std::exception_ptr failure;
        Notify ended;
    };

    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

TaskHandle spawn(asio::io_context::executor_type executor, asio::awaitable<void> task);

// Whether a failure is the cancellation an abort causes, also when it comes
// out of a race of several waits that were all cancelled.
bool is_abort(const std::exception_ptr& failure);

// The strand a task spawned by `spawn` runs on, for code that must run next
// to it.
asio::awaitable<Strand> current_strand();

}  // namespace corvane::net
