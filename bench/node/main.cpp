// node_bench: figures of real nodes on loopback sockets.
//
//   node_bench [--load-seconds 5] [--window 32] [--nodes 50] [--idle-seconds 10]
//
// 1. Pings answered per second by one node, from a load generator keeping a
//    window of plaintext pings in flight, beside a bare UDP echo thread
//    driven the same way with the same datagrams (goal: node >= 50% of echo).
// 2. Process CPU of 50 idle lan-configured nodes on one single-threaded
//    runtime, per node (goal: <= 0.1% of one core).
// 3. Time for those 50 nodes to all see each other alive after they start
//    against one seed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster_run.hpp"
#include "core/presets.hpp"
#include "echo_server.hpp"
#include "node_control.hpp"
#include "ping_load.hpp"

namespace {

using namespace corvane;
using namespace corvane::bench;

// The node's answer rate as a percent of the echo's rate.
constexpr double kRatioGoal = 50.0;
// Percent of one core per node.
constexpr double kIdleCpuGoal = 0.1;
constexpr const char* kNodeName = "bench-node";

// Exit status 2 marks a usage error, apart from the status 1 used for failed runs.
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: node_bench [--load-seconds N] [--window N] [--nodes N] [--idle-seconds N]\n");
    std::exit(2);
}

// Settings come by value, so filling in `target` and `answerer` leaves the caller's copy free for
// the echo run. The node's runtime lives only for this call.
LoadFigures load_node(LoadSettings settings) {
    net::Runtime runtime(1);
    const NodePtr node =
        started_or_exit(start_async(runtime, loopback_config(kNodeName, core::preset_config(core::Preset::Lan), {})));
    settings.target = node->local_addr();
    settings.answerer = Answerer::Node;
    const LoadFigures figures = run_ping_load(settings);
    if (!stop_all(runtime, {node})) std::fprintf(stderr, "node_bench: the pinged node did not stop\n");
    return figures;
}

// The echo's destructor joins its thread when the function returns, after the load has finished.
LoadFigures load_echo(LoadSettings settings) {
    const EchoServer echo;
    settings.target = echo.local();
    settings.answerer = Answerer::Echo;
    return run_ping_load(settings);
}

void print_load(const char* label, const LoadFigures& f) {
    std::printf(
        "%-40s %12.0f /s   (%llu of %llu answered in %.2f s, %llu lost windows; answering side %.2f us CPU per "
        "answer, load generator %.0f %% of a core)\n",
        label, f.rate(), static_cast<unsigned long long>(f.answered), static_cast<unsigned long long>(f.sent),
        f.seconds, static_cast<unsigned long long>(f.stalls), f.answerer_micros_per_answer(),
        f.seconds > 0 ? f.client_cpu_seconds / f.seconds * 100.0 : 0.0);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Rejects empty text, trailing characters and zero: "5s" and "0" both end in `usage`.
unsigned long positive(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0) usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    LoadSettings load;
    load.target_name = kNodeName;
    ClusterSettings cluster;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every flag takes a value, so a flag in the last position is a usage error. The value is
        // parsed before the flag is checked.
        if (i + 1 >= argc) usage();
        const unsigned long value = positive(argv[++i]);
        if (arg == "--load-seconds")
            load.measure = std::chrono::seconds(value);
        else if (arg == "--window")
            load.window = static_cast<std::uint32_t>(value);
        else if (arg == "--nodes")
            cluster.nodes = value;
        else if (arg == "--idle-seconds")
            cluster.idle = std::chrono::seconds(value);
        else
            usage();
    }

    // The two loads run one after the other, so they never share the machine.
    const LoadFigures node = load_node(load);
    const LoadFigures echo = load_echo(load);
    if (!node.reached || !echo.reached) {
        std::fprintf(stderr, "node_bench: the %s never answered a ping\n", node.reached ? "echo" : "node");
        return 1;
    }
    // E.g. 40000/s against 80000/s gives 50.0 %, which just meets the goal.
    const double ratio = echo.rate() > 0 ? node.rate() / echo.rate() * 100.0 : 0;
    std::printf("loopback, plaintext, lan settings; %u pings in flight, %zu-byte ping datagrams\n", load.window,
                node.ping_bytes);
    std::printf("%-40s %12s\n", "figure", "value");
    print_load("pings answered by one node", node);
    print_load("datagrams answered by a bare UDP echo", echo);
    std::printf("%-40s %12.1f %%    goal >= %.0f %%: %s\n", "node / echo", ratio, kRatioGoal,
                verdict(ratio >= kRatioGoal));
    // The cluster takes a while; show what is known so far.
    std::fflush(stdout);

    ClusterRun run(cluster);
    const ClusterFigures c = run.measure();
    if (!c.converged) {
        std::printf("%-40s %12s     within %lld s\n", "convergence of the cluster", "NEVER",
                    static_cast<long long>(cluster.converge_deadline.count()));
        std::fflush(stdout);
        // The stop result is ignored here, since the exit status is already 1.
        run.stop();
        return 1;
    }
    // E.g. 0.05 s of CPU over 10 s across 50 nodes gives 0.01 %.
    const double idle = c.cpu_percent_per_node(cluster.nodes);
    std::printf("%-40s %12.3f s\n", ("convergence of " + std::to_string(cluster.nodes) + " nodes via one seed").c_str(),
                c.converge_seconds);
    std::printf("%-40s %12.3f %%    goal <= %.1f %% of a core: %s  (%.3f s CPU over %.1f s, %zu nodes%s)\n",
                "idle CPU per node", idle, kIdleCpuGoal, verdict(idle <= kIdleCpuGoal), c.idle_cpu_seconds,
                c.idle_wall_seconds, cluster.nodes, c.stayed_converged ? "" : ", NOT all alive afterwards");
    std::fflush(stdout);
    // The cluster's nodes are stopped only after every figure has been printed.
    if (!run.stop()) {
        std::fprintf(stderr, "node_bench: some nodes did not stop within %lld s\n",
                     static_cast<long long>(kStopDeadline.count()));
        return 1;
    }
    return 0;
}
