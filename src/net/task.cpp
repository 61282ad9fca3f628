#include "net/task.hpp"

#include <system_error>

namespace corvane::net {

namespace {

bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> guarded(std::shared_ptr<TaskHandle::State> state, asio::awaitable<void> task) {
    {
        // An abort that arrived before the task first ran finds nothing to
        // cancel yet; honour it here.
        std::lock_guard lock(state->mutex);
        if (state->abort_requested) co_return;
    }
    co_await std::move(task);
}

}  // namespace

TaskHandle spawn(asio::io_context::executor_type executor, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
    asio::co_spawn(state->strand, guarded(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       {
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
    co_return *ex.target<Strand>();
}

}  // namespace corvane::net
