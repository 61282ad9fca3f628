// Small clusters of real nodes in one process: the first node starts alone
// and every other one joins it at start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "node_support.hpp"

namespace corvane::node_testing {

inline std::string node_name(std::size_t i) { return "node-" + std::to_string(i); }

// Every node lists `n` live members, all of them Alive.
inline bool converged(const std::vector<std::shared_ptr<NodeHandle>>& nodes, std::size_t n) {
    for (const auto& node : nodes) {
        const auto live = node->members();
        if (live.size() != n) return false;
        for (const auto& m : live)
            if (m.state != proto::MemberState::Alive) return false;
    }
    return true;
}

class ClusterTest : public NodeTest {
protected:
    using Tweak = std::function<void(NetConfig&)>;

    // Starts `n` nodes, each after the first seeded with the first one's
    // address, and waits until all of them see all of them.
    std::vector<std::shared_ptr<NodeHandle>> start_cluster(std::size_t n, const Tweak& tweak = {}) {
        std::vector<std::shared_ptr<NodeHandle>> cluster;
        for (std::size_t i = 0; i < n; ++i) {
            NetConfig config = fast_config(node_name(i));
            if (i > 0) config.seed_addrs.push_back(cluster.front()->local_addr());
            if (tweak) tweak(config);
            auto node = start(std::move(config));
            if (!node) return {};
            cluster.push_back(std::move(node));
        }
        EXPECT_TRUE(eventually([&] { return converged(cluster, n); })) << "the cluster did not converge";
        return cluster;
    }
};

}  // namespace corvane::node_testing
