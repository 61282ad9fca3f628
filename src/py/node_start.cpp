// Starting a node: Node.start(cfg) and Node.start_blocking(cfg, timeout).
// Both run the same operation on the runtime, on their own copy of the
// settings: validate (warning about plaintext by choice), bind, start, join
// the configured seeds, and wrap the running node for its Node object.

#include <string_view>

#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/config_object.hpp"
#include "py/node_methods.hpp"
#include "py/node_object.hpp"

namespace corvane::py {

namespace {

struct StartedNode {
    std::shared_ptr<NodeInner> inner;
    pid_t pid = 0;
};

// GCC 12 sees the coroutine frame's own sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// `cfg` is the operation's own copy, released when it ends or is dropped.
// A node dropped after it started (the caller gave up during the start-up
// join) is torn down with its handle.
Op<StartedNode> start_op(net::Config cfg) {
    auto runtime = get_runtime();
    if (!runtime) co_return err(std::move(runtime.error()));
    auto settings = net::validate_config(cfg, true);
    if (!settings) co_return err(ApiError::net(net::NodeError::config(settings.error())));
    std::vector<net::Seed> seeds = cfg.node.seeds;
    const std::uint64_t max_meta_bytes = settings->core.max_meta_bytes;
    auto started = co_await net::start_node(std::move(*settings), (*runtime)->executor());
    if (!started) {
        const net::NodeError& e = started.error();
        if (e.kind() == net::NodeErrorKind::Timeout) co_return err(ApiError::timeout());
        if (e.kind() == net::NodeErrorKind::Closed) co_return err(ApiError::closed());
        co_return err(ApiError::net(e));
    }
    StartedNode out;
    out.inner = std::make_shared<NodeInner>(std::move(*started), std::move(seeds), max_meta_bytes);
    out.pid = current_pid();
    co_return out;
}

#pragma GCC diagnostic pop

Ref started_to_python(StartedNode& s) { return new_node_object(std::move(s.inner), s.pid); }

}  // namespace

extern const char kNodeStartDoc[] =
    "start(cfg)\n--\n\nValidates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`.";
extern const char kNodeStartBlockingDoc[] = "start_blocking(cfg, timeout=None)\n--\n\n";

PyObject* node_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"cfg", false}};
        PyObject* given[1] = {};
        if (!bind_args("Node.start", params, args, nargs, kwnames, given)) return {};
        const net::Config* cfg = extract_cfg_argument(given[0], "Node.start");
        if (!cfg) return {};
        net::Config copy = *cfg;
        // The first start in a process fixes the runtime's worker count,
        // even when the front then fails.
        auto runtime = get_runtime(copy.node.runtime_threads);
        if (!runtime) return fail(std::move(runtime.error()));
        return to_awaitable(start_op(std::move(copy)), started_to_python);
    });
}

PyObject* node_start_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"cfg", false}, {"timeout", true}};
        PyObject* given[2] = {};
        if (!bind_args("Node.start_blocking", params, args, nargs, kwnames, given)) return {};
        const net::Config* cfg = extract_cfg_argument(given[0], "Node.start_blocking");
        if (!cfg) return {};
        std::optional<double> seconds;
        if (!extract_timeout("Node.start_blocking", given[1], seconds)) return {};
        net::Config copy = *cfg;
        auto runtime = get_runtime(copy.node.runtime_threads);
        if (!runtime) return fail(std::move(runtime.error()));
        auto timeout = timeout_duration(seconds);
        if (!timeout) return fail(std::move(timeout.error()));
        auto started = run_blocking(start_op(std::move(copy)), *timeout);
        if (!started) return fail(std::move(started.error()));
        return started_to_python(*started);
    });
}

}  // namespace corvane::py
