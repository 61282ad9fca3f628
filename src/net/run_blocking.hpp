#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/time.hpp"

namespace corvane::net {

// How a waited-for operation ended.
enum class RunStatus : std::uint8_t {
    Done,       // it finished; its value is there
    TimedOut,   // its time limit ran out first; it was cancelled
    Cancelled,  // the caller gave up; it was cancelled, maybe not yet unwound
    Failed,     // an exception ended it
};

template <class T>
struct RunResult {
    RunStatus status = RunStatus::Failed;
    std::optional<T> value;      // with Done
    std::exception_ptr failure;  // with Failed
};

template <>
struct RunResult<void> {
    RunStatus status = RunStatus::Failed;
    std::exception_ptr failure;
};

// Asked between the waiting steps; true gives up the wait and cancels the
// operation.
using CancelCheck = std::function<bool()>;

// Takes a value the operation produced although its caller had given up
// (at that very moment, or before the cancellation reached it), so that
// the value can go back where it came from instead of being destroyed.
// Runs on a runtime thread or on the calling thread; must not block.
template <class T>
using LeftBehind = std::function<void(T&)>;

// How long one waiting step lasts at most, so a cancel check is never
// further away than this.
inline constexpr std::chrono::milliseconds kWaitStep{100};

// The time limit used when now plus the caller's limit does not fit the
// clock: about thirty years.
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

namespace detail {

// What the waiting thread and the running operation share: the strand the
// operation runs on, its cancellation, its timer and its end.
class RunControl {
public:
    explicit RunControl(asio::io_context::executor_type executor);
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // The executor the operation runs on, and the slot its cancellation
    // arrives through.
    asio::any_io_executor strand() const;
    asio::cancellation_slot slot();
    // On the strand, at the operation's first run: the limit counts from
    // here.
    void arm(const std::optional<core::Duration>& timeout);
    // On the strand, right after the operation's first run: a limit that is
    // already due (a zero limit) ends an operation that has to wait, as the
    // timer would, without waiting for the timer's trip through the reactor,
    // during which a quick answer could slip in.
    void expire_if_due();
    // On the strand, when the operation has ended: a value always wins,
    // also over a limit that ran out at the same time. False when the
    // caller has given up already: nobody will take the value.
    bool finish(std::exception_ptr failure);
    // On the calling thread: waits for the end in steps, asking `cancel`
    // between them.
    RunStatus wait(const CancelCheck& cancel, std::chrono::nanoseconds step);
    // After `wait` reported Cancelled: the operation had ended while the
    // caller was giving up, so its value is the caller's to hand back.
    bool ended_as_the_caller_gave_up() const;
    std::exception_ptr failure() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<std::optional<std::monostate>> as_optional(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::optional<std::monostate>(std::monostate{});
}

// Notes that the operation has begun its first run.
template <class V>
asio::awaitable<std::optional<V>> marking_start(std::shared_ptr<bool> started, asio::awaitable<std::optional<V>> op) {
    *started = true;
    co_return co_await std::move(op);
}

template <class V>
std::optional<V> start_and_wait(asio::io_context::executor_type executor, asio::awaitable<std::optional<V>> op,
                                std::optional<core::Duration> timeout, const CancelCheck& cancel,
                                std::chrono::nanoseconds step, LeftBehind<V> left_behind, RunStatus& status,
                                std::exception_ptr& failure) {
    struct Shared {
        explicit Shared(asio::io_context::executor_type ex, LeftBehind<V> l) : control(ex), left_behind(std::move(l)) {}
        RunControl control;
        std::optional<V> value;
        LeftBehind<V> left_behind;
        void hand_back() {
            if (value && left_behind) left_behind(*value);
        }
    };
    auto shared = std::make_shared<Shared>(executor, std::move(left_behind));
    // Posted, so the limit counts from the operation's first run, and the
    // caller never waits for the runtime to pick the task up.
    asio::post(shared->control.strand(), [shared, timeout, op = std::move(op)]() mutable {
        shared->control.arm(timeout);
        auto started = std::make_shared<bool>(false);
        asio::co_spawn(
            shared->control.strand(), marking_start(started, std::move(op)),
            asio::bind_cancellation_slot(shared->control.slot(), [shared](std::exception_ptr e, std::optional<V> v) {
                // Written before the end is published under the
                // control's lock, read only after it.
                if (!e) shared->value = std::move(v);
                if (!shared->control.finish(e)) shared->hand_back();
            }));
        // Spawned from the strand, the first run usually happens inside
        // co_spawn; where it was queued instead, the look comes after it.
        if (*started)
            shared->control.expire_if_due();
        else
            asio::post(shared->control.strand(), [shared] { shared->control.expire_if_due(); });
    });
    status = shared->control.wait(cancel, step);
    if (status == RunStatus::Cancelled && shared->control.ended_as_the_caller_gave_up()) shared->hand_back();
    if (status == RunStatus::Failed) failure = shared->control.failure();
    if (status == RunStatus::Done) return std::move(shared->value);
    return std::nullopt;
}

}  // namespace detail

// Runs `op` as a task on `executor` and waits for it on the calling
// thread, which must not be one of the executor's own threads. `timeout`
// limits the operation, counted from its first run (none: no limit; a
// limit beyond the clock's range is cut to `kFarDeadline`); when it runs
// out the operation is cancelled, and the result reported once it has
// unwound. `cancel`, if given, is asked every `step` (with none, the wait
// takes no steps); when it answers true the
// operation is cancelled and the call returns at once, without waiting
// for the operation to unwind: the operation must own what it uses.
// Cancellation reaches the operation through its cancellation slot, on the
// strand it runs on. A value the operation yields once the caller has
// given up goes to `left_behind`, if given.
template <class T>
RunResult<T> run_blocking(asio::io_context::executor_type executor, asio::awaitable<T> op,
                          std::optional<core::Duration> timeout = std::nullopt, const CancelCheck& cancel = {},
                          std::chrono::nanoseconds step = kWaitStep,
                          LeftBehind<std::conditional_t<std::is_void_v<T>, std::monostate, T>> left_behind = {}) {
    RunResult<T> out;
    auto wrapped = detail::as_optional(std::move(op));
    if constexpr (std::is_void_v<T>) {
        (void)detail::start_and_wait(executor, std::move(wrapped), timeout, cancel, step, std::move(left_behind),
                                     out.status, out.failure);
    } else {
        out.value = detail::start_and_wait(executor, std::move(wrapped), timeout, cancel, step, std::move(left_behind),
                                           out.status, out.failure);
    }
    return out;
}

}  // namespace corvane::net
