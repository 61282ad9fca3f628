/*
 * Helpers shared by the benchmark's parts. They build a loopback node config, start a node on a
 * runtime's executor and hand the result back through a future, block on a start, stop a set of
 * nodes under a deadline, and count the alive members a node sees.
 */
#include "node_control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <cstdlib>

#include "net/api.hpp"

namespace corvane::bench {

net::NetConfig loopback_config(std::string name, core::CoreConfig core, std::vector<proto::SocketAddress> seeds) {
    net::NetConfig c;
    c.core = std::move(core);
    c.name = std::move(name);
    // Port 0 lets the OS choose the port.
    c.bind = *proto::SocketAddress::parse("127.0.0.1:0");
    c.seed_addrs = std::move(seeds);
    c.resolve_timeout = core::Duration::from_secs(5);
    c.max_inbound_streams = 64;
    c.max_inbound_streams_per_ip = 16;
    c.tcp_header_timeout = core::Duration::from_secs(1);
    c.event_buffer = 1024;
    return c;
}

std::future<StartResult> start_async(net::Runtime& runtime, net::NetConfig config) {
    // The promise is shared with the spawned coroutine, which outlives this call and sets the
    // value from the runtime's executor.
    auto promise = std::make_shared<std::promise<StartResult>>();
    auto future = promise->get_future();
    auto executor = runtime.executor();
    asio::co_spawn(
        executor,
        [promise, executor, config = std::move(config)]() mutable -> asio::awaitable<void> {
            promise->set_value(co_await net::start_node(std::move(config), executor));
        },
        asio::detached);
    return future;
}

NodePtr started_or_exit(std::future<StartResult> start) {
    // Blocks the calling thread until the coroutine has set the result.
    auto result = start.get();
    if (!result) {
        std::fprintf(stderr, "node_bench: a node did not start: %s\n", result.error().text().c_str());
        std::exit(1);
    }
    return std::move(*result);
}

bool stop_all(net::Runtime& runtime, const std::vector<NodePtr>& nodes) {
    // The vector is taken by value, so the coroutine owns its own copy of the node pointers while
    // it runs. The lambda is invoked at once with `nodes`.
    auto stop_each = [](std::vector<NodePtr> all) -> asio::awaitable<void> {
        for (const auto& node : all) co_await node->stop();
    }(nodes);
    // The nodes stop one after another, so the deadline bounds all of the stops together, not each
    // one.
    const auto stopped =
        net::run_blocking(runtime.executor(), std::move(stop_each),
                          core::Duration::from_secs(static_cast<std::uint64_t>(kStopDeadline.count())));
    // Any status other than Done, such as running out of time, counts as not stopped.
    return stopped.status == net::RunStatus::Done;
}

std::size_t alive_members(const net::NodeHandle& node) {
    std::size_t n = 0;
    for (const auto& m : node.members())
        if (m.state == proto::MemberState::Alive) ++n;
    return n;
}

}  // namespace corvane::bench
