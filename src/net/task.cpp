/*
 * Runs each coroutine on a private strand, with a shared State record held by the completion
 * handler, every handle copy and each posted abort. The handler marks the record done and keeps
 * any exception under its mutex, then opens the ended notifier that join waits on. Abort only
 * posts a terminal cancellation onto the strand. The outcome combines whether an abort was
 * requested with the kind of exception that ended the task.
 */
#include "net/task.hpp"

#include <asio/multiple_exceptions.hpp>
#include <system_error>

#include "net/error_is.hpp"

namespace corvane::net {

bool is_abort(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& err) {
        return error_is(err.code(), asio::error::operation_aborted);
    } catch (const asio::multiple_exceptions& many) {
        // Only the first exception of the group decides.
        return is_abort(many.first_exception());
    } catch (...) {
        return false;
    }
}

TaskHandle spawn(asio::io_context::executor_type executor, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
    // The task always starts, even when aborted at once: the abort is posted
    // to the same strand after the start, and cancels the task's first wait,
    // so the task's own clean-up always runs.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       {
                           // These are set under the lock before the notifier opens, so a joiner
                           // woken by it reads done and the failure.
                           std::lock_guard lock(state->mutex);
                           state->done = true;
                           state->failure = failure;
                       }
                       state->ended.open_forever();
                   }));
    return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // An abort after the end is dropped, so a task that had already finished normally is still
        // reported Completed.
        if (state_->done) return;
        state_->abort_requested = true;
    }
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

TaskOutcome TaskHandle::outcome() const {
    std::lock_guard lock(state_->mutex);
    // A normal return counts as Aborted if an abort was requested before the end. An exception
    // counts as Aborted only if an abort was requested and the exception is the cancellation; any
    // other case is Panicked.
    if (!state_->failure) return state_->abort_requested ? TaskOutcome::Aborted : TaskOutcome::Completed;
    if (state_->abort_requested && is_abort(state_->failure)) return TaskOutcome::Aborted;
    return TaskOutcome::Panicked;
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
    if (!finished()) co_await state_->ended.async_wait(asio::use_awaitable);
    co_return outcome();
}

asio::awaitable<Strand> current_strand() {
    auto ex = co_await asio::this_coro::executor;
    // Only valid inside a task started by spawn; for any other executor, target returns null.
    co_return *ex.target<Strand>();
}

}  // namespace corvane::net
