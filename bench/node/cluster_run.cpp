/*
 * Starts a cluster of loopback nodes on one single-threaded runtime and measures how it behaves.
 * The seed node starts first, and the rest then start concurrently against it. The calling thread
 * polls until every node counts the whole cluster alive, or until the deadline passes. After a
 * settle pause it samples the process's CPU time across an idle sleep. `measure` runs before
 * `stop`, which shuts the nodes down and drops them.
 */
#include "cluster_run.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/presets.hpp"

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Convergence is polled at this interval, so the reported time overshoots by up to about 5 ms.
constexpr auto kPollEvery = std::chrono::milliseconds(5);

// User plus system time of the whole process, so it covers the runtime thread and this polling
// thread together.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `alive_members` counts the node itself, so with 50 nodes each must report exactly 50.
bool all_see_everyone(const std::vector<NodePtr>& nodes) {
    for (const auto& node : nodes)
        if (alive_members(*node) != nodes.size()) return false;
    return true;
}

// Zero-padded and unique per index, e.g. 7 gives "node-007".
std::string node_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof(name), "node-%03zu", i);
    return name;
}

}  // namespace

ClusterRun::ClusterRun(const ClusterSettings& settings) : settings_(settings), runtime_(1) {}

ClusterFigures ClusterRun::measure() {
    ClusterFigures figures;
    // The seed is waited for before the others start, because they need its bound address.
    nodes_.push_back(started_or_exit(
        start_async(runtime_, loopback_config(node_name(0), core::preset_config(core::Preset::Lan), {}))));
    const proto::SocketAddress seed = nodes_.front()->local_addr();

    const auto start = Clock::now();
    std::vector<std::future<StartResult>> starting;
    // Every start is launched before any is awaited, so the joins overlap rather than run one by
    // one.
    for (std::size_t i = 1; i < settings_.nodes; ++i)
        starting.push_back(
            start_async(runtime_, loopback_config(node_name(i), core::preset_config(core::Preset::Lan), {seed})));
    for (auto& s : starting) nodes_.push_back(started_or_exit(std::move(s)));

    const auto give_up = start + settings_.converge_deadline;
    while (Clock::now() < give_up) {
        if (all_see_everyone(nodes_)) {
            figures.converged = true;
            figures.converge_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
    // On a timeout the idle figures stay zero and `stayed_converged` stays false.
    if (!figures.converged) return figures;

    std::this_thread::sleep_for(settings_.settle);
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(settings_.idle);
    figures.idle_cpu_seconds = process_cpu_seconds() - cpu_before;
    figures.idle_wall_seconds = std::chrono::duration<double>(Clock::now() - wall_before).count();
    figures.stayed_converged = all_see_everyone(nodes_);
    return figures;
}

bool ClusterRun::stop() {
    const bool stopped = stop_all(runtime_, nodes_);
    nodes_.clear();
    return stopped;
}

}  // namespace corvane::bench
