// Starts a small cluster on loopback, waits until every node knows every
// other, lets one node leave, and prints what the others saw.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "net/node_config.hpp"
#include "net/runtime.hpp"
#include "net/start.hpp"

using namespace corvane;
using Handle = std::shared_ptr<net::NodeHandle>;

namespace {

template <class T>
T run_blocking(net::Runtime& rt, asio::awaitable<T> op) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(
        rt.executor(), [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(op)); }, asio::detached);
    return future.get();
}

// The lan preset, probing five times a second, in plaintext on loopback.
net::Config node_config(std::string name, std::vector<proto::SocketAddress> seeds) {
    net::Config c = net::Config::from_preset(net::Preset::Lan, std::move(name));
    c.core.probe_interval = core::Duration::from_millis(200);
    c.core.probe_timeout = core::Duration::from_millis(100);
    c.core.gossip_interval = core::Duration::from_millis(100);
    c.node.bind = *proto::SocketAddress::parse("127.0.0.1:0");
    c.node.seeds.assign(seeds.begin(), seeds.end());
    c.node.resolve_timeout = core::Duration::from_secs(5);
    c.node.insecure_plaintext = true;
    return c;
}

const char* state_name(proto::MemberState s) {
    static const char* names[] = {"alive", "suspect", "dead", "left"};
    return names[static_cast<int>(s)];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 5;
    net::Runtime runtime(1);
    std::vector<Handle> nodes;
    for (int i = 0; i < count; ++i) {
        std::vector<proto::SocketAddress> seeds;
        if (!nodes.empty()) seeds.push_back(nodes.front()->local_addr());
        auto started =
            run_blocking(runtime, net::start_node(node_config("node-" + std::to_string(i), seeds), runtime.executor()));
        if (!started) {
            std::cerr << "start failed: " << started.error().text() << "\n";
            return 1;
        }
        nodes.push_back(*started);
        std::cout << "started " << nodes.back()->local().address.to_string() << "\n";
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto converged = [&] {
        for (const auto& n : nodes)
            if (n->members().size() != nodes.size()) return false;
        return true;
    };
    while (!converged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << (converged() ? "every node knows every other\n" : "the cluster did not converge in time\n");

    auto leaving = nodes.back();
    nodes.pop_back();
    const auto left = run_blocking(runtime, leaving->leave(core::Duration::from_secs(5)));
    std::cout << "node-" << nodes.size() << " left: " << (left ? "announced" : left.error().text()) << "\n";
    run_blocking(runtime, [&]() -> asio::awaitable<int> {
        co_await leaving->stop();
        co_return 0;
    }());

    const std::string leaver = "node-" + std::to_string(nodes.size());
    const auto seen_left = [&] {
        auto m = nodes.front()->member(proto::as_bytes(leaver));
        return m && m->state == proto::MemberState::Left;
    };
    while (!seen_left() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "node-0 sees:\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = "node-" + std::to_string(i);
        if (auto m = nodes.front()->member(proto::as_bytes(name)))
            std::cout << "  " << name << " " << m->address.to_string() << " " << state_name(m->state) << "\n";
    }
    for (auto& n : nodes)
        run_blocking(runtime, [&]() -> asio::awaitable<int> {
            co_await n->stop();
            co_return 0;
        }());
    return converged() ? 0 : 1;
}
