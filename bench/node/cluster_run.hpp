#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "net/runtime.hpp"
#include "node_control.hpp"

namespace corvane::bench {

struct ClusterSettings {
    std::size_t nodes = 50;
    std::chrono::seconds converge_deadline{60};
    // Quiet time after convergence before measuring, for the join news to
    // run out of retransmissions.
    std::chrono::seconds settle{3};
    std::chrono::seconds idle{10};
};

struct ClusterFigures {
    bool converged = false;
    double converge_seconds = 0;
    double idle_wall_seconds = 0;
    double idle_cpu_seconds = 0;
    // Whether every node still saw every other alive after the idle span.
    bool stayed_converged = false;

    // Process CPU over the idle span, in percent of one core per node.
    double cpu_percent_per_node(std::size_t nodes) const noexcept {
        if (idle_wall_seconds <= 0 || nodes == 0) return 0;
        return idle_cpu_seconds / idle_wall_seconds / static_cast<double>(nodes) * 100.0;
    }
};

// `nodes` lan-configured nodes on one single-threaded runtime, all but the
// first joining the first at once.
class ClusterRun {
public:
    explicit ClusterRun(const ClusterSettings& settings);
    ClusterRun(const ClusterRun&) = delete;
    ClusterRun& operator=(const ClusterRun&) = delete;

    // Starts the nodes, times how long until each sees all alive, then
    // measures the process's CPU time while they idle.
    ClusterFigures measure();
    // False when some node did not stop in time.
    bool stop();

private:
    ClusterSettings settings_;
    net::Runtime runtime_;
    std::vector<NodePtr> nodes_;
};

}  // namespace corvane::bench
