/*
 * Runs leave, close and shutdown as coroutines on the runtime. leave_op maps the leave's outcome
 * to the ran-out-of-time flag or an ApiError. shutdown_body runs leave_op, stores the flag in a
 * shared cell and then stops the node. The StopTask factories spawn a body and keep its task
 * handle together with that cell, which wait reads only after joining the task.
 */
#include "py/node_stop.hpp"

namespace corvane::py {

namespace {

// The coroutine holds its own share of the handle, so the node stays alive until the stop is done.
asio::awaitable<void> close_body(std::shared_ptr<net::NodeHandle> node) { co_await node->stop(); }

asio::awaitable<void> shutdown_body(std::shared_ptr<net::NodeHandle> node, core::Duration timeout,
                                    std::shared_ptr<bool> flag) {
    auto left = co_await leave_op(node, timeout);
    // A node that is closed already, or any other refusal of the leave,
    // still gets stopped; only the flag is lost.
    *flag = left.ok() && left.value();
    co_await node->stop();
}

}  // namespace

asio::awaitable<Result<bool, ApiError>> leave_op(std::shared_ptr<net::NodeHandle> node, core::Duration timeout) {
    net::Done done = co_await node->leave(timeout);
    if (done.ok()) co_return false;
    switch (done.error().kind()) {
        // Only a timeout yields true; Left is answered false, the same as a finished leave.
        case net::NodeErrorKind::Timeout:
            co_return true;
        case net::NodeErrorKind::Left:
            co_return false;
        case net::NodeErrorKind::Closed:
            co_return err(ApiError::closed());
        default:
            co_return err(ApiError::net(done.error()));
    }
}

StopTask StopTask::close(net::ProcessRuntime::Executor executor, std::shared_ptr<net::NodeHandle> node) {
    // close_body never writes the flag, so wait gives false for a close.
    auto flag = std::make_shared<bool>(false);
    return StopTask(net::spawn(executor, close_body(std::move(node))), std::move(flag));
}

StopTask StopTask::shutdown(net::ProcessRuntime::Executor executor, std::shared_ptr<net::NodeHandle> node,
                            core::Duration timeout) {
    auto flag = std::make_shared<bool>(false);
    return StopTask(net::spawn(executor, shutdown_body(std::move(node), timeout, flag)), flag);
}

asio::awaitable<Result<bool, ApiError>> StopTask::wait(StopTask task) {
    // Awaited into a named local: GCC 12 mishandles an await inside a
    // comparison.
    const net::TaskOutcome outcome = co_await task.task_.join();
    if (outcome != net::TaskOutcome::Completed) co_return err(ApiError::closed());
    co_return *task.flag_;
}

}  // namespace corvane::py
