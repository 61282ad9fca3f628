#pragma once

// Seams of the awaitable bridge shared by its own files and its tests.

#include <atomic>
#include <functional>

#include "net/process_runtime.hpp"

namespace corvane::py::detail {

using UniqueJob = std::function<void()>;

// Hands `job` to the runtime's blocking pool; false when the pool cannot
// take it.
bool post_blocking_job(net::ProcessRuntime* runtime, UniqueJob job);

// For tests: makes the blocking pool refuse every job, as a pool that
// cannot start a thread would.
extern std::atomic<bool> g_refuse_blocking_jobs;

}  // namespace corvane::py::detail
