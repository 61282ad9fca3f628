// Starts a small cluster on loopback, waits until every node knows every
// other, lets one node leave, and prints what the others saw.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "net/api.hpp"
#include "net/node_config.hpp"

using namespace corvane;
using Handle = std::shared_ptr<net::NodeHandle>;

namespace {

// Runs one node operation on the process's runtime and waits for it; a
// minute is far more than any of them takes here.
template <class T>
T wait(net::ProcessRuntime& rt, asio::awaitable<T> op) {
    // Anything other than Done, such as running past the minute, ends the whole process with
    // status 1.
    auto r = net::run_blocking(rt.executor(), std::move(op), core::Duration::from_secs(60));
    if (r.status != net::RunStatus::Done) {
        std::cerr << "an operation did not finish\n";
        std::exit(1);
    }
    // For a void operation nothing is returned; otherwise the value is moved out of the result.
    if constexpr (!std::is_void_v<T>) return std::move(*r.value);
}

// The lan preset, probing five times a second, in plaintext on loopback.
net::Config node_config(std::string name, std::vector<proto::SocketAddress> seeds) {
    net::Config c = net::Config::from_preset(net::Preset::Lan, std::move(name));
    // The probe timeout is half the probe interval, and gossip goes out every 100 ms.
    c.core.probe_interval = core::Duration::from_millis(200);
    c.core.probe_timeout = core::Duration::from_millis(100);
    c.core.gossip_interval = core::Duration::from_millis(100);
    // Port 0 lets the system pick a free port; the bound address is read back through local_addr.
    c.node.bind = *proto::SocketAddress::parse("127.0.0.1:0");
    c.node.seeds.assign(seeds.begin(), seeds.end());
    c.node.resolve_timeout = core::Duration::from_secs(5);
    c.node.insecure_plaintext = true;
    return c;
}

const char* state_name(proto::MemberState s) {
    // The order must match the numeric values of MemberState's enumerators, since the state
    // indexes this array.
    static const char* names[] = {"alive", "suspect", "dead", "left"};
    return names[static_cast<int>(s)];
}

}  // namespace

int main(int argc, char** argv) {
    // A count below 2, or a non-numeric argument that atoi reads as 0, becomes 2; with no argument
    // it is 5.
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 5;
    auto built = net::process_runtime(1);
    if (!built) {
        std::cerr << "no runtime: " << built.error().message << "\n";
        return 1;
    }
    net::ProcessRuntime& runtime = **built;
    std::vector<Handle> nodes;
    for (int i = 0; i < count; ++i) {
        std::vector<proto::SocketAddress> seeds;
        // The first node starts with no seeds, and every later node is seeded with node-0's
        // address only.
        if (!nodes.empty()) seeds.push_back(nodes.front()->local_addr());
        auto started =
            wait(runtime, net::start_node(node_config("node-" + std::to_string(i), seeds), runtime.executor()));
        if (!started) {
            std::cerr << "start failed: " << started.error().text() << "\n";
            return 1;
        }
        nodes.push_back(*started);
        std::cout << "started " << nodes.back()->local().address.to_string() << "\n";
    }

    // This deadline is shared with the wait for the leave, which gets ten more seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto converged = [&] {
        for (const auto& n : nodes)
            if (n->members().size() != nodes.size()) return false;
        return true;
    };
    while (!converged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << (converged() ? "every node knows every other\n" : "the cluster did not converge in time\n");

    // The node is popped before leaving, so nodes.size() equals its index: with five nodes, node-4
    // leaves and the size becomes 4.
    auto leaving = nodes.back();
    nodes.pop_back();
    const auto left = wait(runtime, leaving->leave(core::Duration::from_secs(5)));
    std::cout << "node-" << nodes.size() << " left: " << (left ? "announced" : left.error().text()) << "\n";
    // The node is stopped only after its leave has been announced or has failed.
    wait(runtime, leaving->stop());

    const std::string leaver = "node-" + std::to_string(nodes.size());
    const auto seen_left = [&] {
        auto m = nodes.front()->member(proto::as_bytes(leaver));
        return m && m->state == proto::MemberState::Left;
    };
    while (!seen_left() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "node-0 sees:\n";
    // The loop goes over all original names, including the leaver, so its state is shown; names
    // node-0 does not know print nothing.
    for (int i = 0; i < count; ++i) {
        const std::string name = "node-" + std::to_string(i);
        if (auto m = nodes.front()->member(proto::as_bytes(name)))
            std::cout << "  " << name << " " << m->address.to_string() << " " << state_name(m->state) << "\n";
    }
    for (auto& n : nodes) wait(runtime, n->stop());
    return converged() ? 0 : 1;
}
