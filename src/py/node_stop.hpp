#pragma once

// Ending a node's part in its cluster: the leave with a bounded wait for
// its answer, and the close and shutdown that run as tasks of their own so
// that they finish even when nobody waits for them any more.

#include <asio/awaitable.hpp>
#include <memory>
#include <variant>

#include "core/time.hpp"
#include "net/handle.hpp"
#include "net/process_runtime.hpp"
#include "net/task.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

// True when the wait for the leave's answer ran out first. A left node
// answers false at once; a closed one gives ApiError::closed.
asio::awaitable<Result<bool, ApiError>> leave_op(std::shared_ptr<net::NodeHandle> node, core::Duration timeout);

// A close or a shutdown running on the runtime. Dropping it detaches the
// work, which runs on to its end.
class StopTask {
public:
    // Stops the node; at once when it is closed already.
    static StopTask close(net::ProcessRuntime::Executor executor, std::shared_ptr<net::NodeHandle> node);
    // Leaves with `timeout` (any failure of the leave counts as in time),
    // then stops the node.
    static StopTask shutdown(net::ProcessRuntime::Executor executor, std::shared_ptr<net::NodeHandle> node,
                             core::Duration timeout);

    // Waits for the end: the leave's ran-out-of-time flag (false for a
    // close); ApiError::closed when the task ended without finishing.
    // Cancelling the wait leaves the task running.
    static asio::awaitable<Result<bool, ApiError>> wait(StopTask task);

private:
    StopTask(net::TaskHandle task, std::shared_ptr<bool> flag) : task_(std::move(task)), flag_(std::move(flag)) {}
    net::TaskHandle task_;
    // Written by the task before it ends, read only after.
    std::shared_ptr<bool> flag_;
};

}  // namespace corvane::py
