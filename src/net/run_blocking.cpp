/*
 * Implements the control block shared by a caller thread blocked in run_blocking and the operation
 * running on a strand. Strand-side calls (arm, expire_if_due, finish) drive the timer and
 * cancellation signal; finish publishes the status under the mutex and wakes the waiter. wait
 * blocks on the condition variable, optionally asking a cancel check each step, and on giving up
 * marks the state abandoned and posts a terminal cancellation to the strand. State lives behind a
 * shared_ptr so the timer handler and posted cancellation can outlive the RunControl.
 */
#include "net/run_blocking.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <mutex>

#include "net/clock.hpp"
#include "net/task.hpp"

namespace corvane::net::detail {

struct RunControl::State {
    explicit State(asio::io_context::executor_type ex) : strand(asio::make_strand(ex)) {}

    asio::any_io_executor strand;
    asio::cancellation_signal signal;

    // Touched on the strand only.
    std::optional<asio::steady_timer> timer;
    bool timed_out = false;
    // Set by finish, so a timer trip or posted cancellation that was already queued does nothing
    // after the end.
    bool over = false;

    // Shared with the waiting thread.
    mutable std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    bool abandoned = false;
    // Whether the end had already been published when the caller gave up, read by
    // ended_as_the_caller_gave_up.
    bool ended_as_abandoned = false;
    RunStatus status = RunStatus::Failed;
    std::exception_ptr failure;
};

RunControl::RunControl(asio::io_context::executor_type executor) : state_(std::make_shared<State>(executor)) {}

RunControl::~RunControl() = default;

asio::any_io_executor RunControl::strand() const { return state_->strand; }

asio::cancellation_slot RunControl::slot() { return state_->signal.slot(); }

void RunControl::arm(const std::optional<core::Duration>& timeout) {
    if (!timeout) return;
    const Instant now = std::chrono::steady_clock::now();
    Instant deadline = saturating_deadline(now, timeout->as_nanos());
    // saturating_deadline reports an overflowing sum as Instant::max; the limit then becomes
    // kFarDeadline from now instead.
    if (deadline == Instant::max()) deadline = now + kFarDeadline;
    auto& timer = state_->timer.emplace(state_->strand, deadline);
    timer.async_wait([state = state_](std::error_code ec) {
        // ec is operation_aborted when finish or a give-up cancels the timer; over catches a trip
        // queued just before that cancel.
        if (ec || state->over) return;
        state->timed_out = true;
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

void RunControl::expire_if_due() {
    auto& s = *state_;
    if (s.over || s.timed_out || !s.timer) return;
    if (s.timer->expiry() > std::chrono::steady_clock::now()) return;
    s.timed_out = true;
    s.signal.emit(asio::cancellation_type::terminal);
}

bool RunControl::finish(std::exception_ptr failure) {
    auto& s = *state_;
    s.over = true;
    if (s.timer) s.timer->cancel();
    std::lock_guard lock(s.mutex);
    // The order decides ties: no exception is Done even if the limit also ran out, and an abort
    // after the caller gave up is Cancelled before TimedOut.
    if (!failure)
        s.status = RunStatus::Done;
    else if (s.abandoned && is_abort(failure))
        s.status = RunStatus::Cancelled;
    else if (s.timed_out && is_abort(failure))
        s.status = RunStatus::TimedOut;
    else
        s.status = RunStatus::Failed;
    s.failure = failure;
    s.ended = true;
    s.ended_cv.notify_all();
    // False tells the completion that nobody will take the value, so it hands it to left_behind
    // itself.
    return !s.abandoned;
}

RunStatus RunControl::wait(const CancelCheck& cancel, std::chrono::nanoseconds step) {
    auto& s = *state_;
    if (!cancel) {
        // Nothing to ask between steps: no steps, so a thousand callers
        // waiting at once cost nothing until their ends come.
        std::unique_lock lock(s.mutex);
        s.ended_cv.wait(lock, [&] { return s.ended; });
        return s.status;
    }
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            if (s.ended_cv.wait_for(lock, step, [&] { return s.ended; })) return s.status;
        }
        // A false answer starts the next step.
        if (!cancel()) continue;
        {
            // The end may have come while the check ran: the caller still
            // gives up (a signal handler raised), and the value the end
            // left is the caller's to hand back.
            std::lock_guard lock(s.mutex);
            s.abandoned = true;
            s.ended_as_abandoned = s.ended;
        }
        // Cancellation signals are not thread-safe: emitted on the strand.
        asio::post(s.strand, [state = state_] {
            if (state->over) return;
            state->signal.emit(asio::cancellation_type::terminal);
            if (state->timer) state->timer->cancel();
        });
        // Returns without waiting for the operation to unwind; its later finish sees abandoned and
        // returns false.
        return RunStatus::Cancelled;
    }
}

bool RunControl::ended_as_the_caller_gave_up() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended_as_abandoned;
}

std::exception_ptr RunControl::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

}  // namespace corvane::net::detail
