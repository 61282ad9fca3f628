#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <optional>

#include "net/node_error.hpp"
#include "net/runtime.hpp"
#include "proto/result.hpp"

namespace corvane::net {

// Threads that run jobs allowed to block (waiting for a lock held by
// foreign code, for instance), so that they never stall the workers.
inline constexpr std::size_t kBlockingThreads = 4;

// The one runtime of the process: `threads()` workers for tasks and a pool
// of `kBlockingThreads` threads for blocking jobs, every thread named
// "corvane-io". Handed out by `process_runtime`; never destroyed.
class ProcessRuntime {
public:
    using Executor = asio::io_context::executor_type;

    explicit ProcessRuntime(std::size_t threads) : workers_(threads), blocking_(kBlockingThreads) {}
    ProcessRuntime(const ProcessRuntime&) = delete;
    ProcessRuntime& operator=(const ProcessRuntime&) = delete;

    // Where tasks (nodes, bridged operations) run.
    Executor executor() noexcept { return workers_.executor(); }
    // Where jobs that may block run.
    Executor blocking_executor() noexcept { return blocking_.executor(); }
    std::size_t threads() const noexcept { return workers_.threads(); }

private:
    Runtime workers_;
    Runtime blocking_;
};

// The process-wide runtime, built on first use with `threads` workers (1
// when no count is asked for). The first build fixes the count: a later
// request for another count keeps the running runtime and logs a warning.
// A child made by fork() builds a runtime of its own on first use and never
// touches its parent's. Safe to call from any thread, including the
// runtime's own. The error is the system's refusal to build (threads or
// the I/O driver); nothing is kept then, and the next call tries again.
// The pointer is never null and stays valid for the life of the process.
Result<ProcessRuntime*, IoError> process_runtime(std::optional<std::size_t> threads = std::nullopt);

}  // namespace corvane::net
