// wait_logs(): an asyncio future that resolves once a log record is
// buffered, through the awaitable bridge.

#include <asio/use_awaitable.hpp>

#include "net/log_sink.hpp"
#include "net/notify.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/logging.hpp"

namespace corvane::py {

namespace {

Op<Unit> wait_for_records() {
    // The check runs under the wake-up's own lock, so a record arriving
    // between the check and the wait is never missed.
    while (!log::buffer_pending())
        co_await log::buffer_wakeup().async_wait_unless([] { return log::buffer_pending(); }, asio::use_awaitable);
    co_return Unit{};
}

}  // namespace

PyObject* wait_logs(PyObject*, PyObject*) {
    return entry([&]() -> Ref {
        // The runtime first (the first use in a process builds it), then the
        // caller's running loop.
        auto runtime = get_runtime();
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(wait_for_records(), unit_to_python);
    });
}

}  // namespace corvane::py
