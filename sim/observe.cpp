/*
 * Read-only checks of a Cluster's membership views, for tests and the simulator. state_seen reads
 * how one node's table holds another node's name, and running picks nodes that are up and have not
 * left. converged, converged_within and all_see are built from these two and compare every
 * viewer's table against what the cluster actually runs. None of them changes the cluster.
 */
#include "sim/observe.hpp"

#include <algorithm>

namespace corvane::sim {

std::optional<proto::MemberState> state_seen(const Cluster& cluster, std::size_t viewer, std::size_t subject) {
    // An unstarted viewer has no core to ask, so it is never queried.
    if (!cluster.started(viewer)) return std::nullopt;
    const core::Member* m = cluster.core(viewer).table().find(proto::as_bytes(cluster.name(subject)));
    if (!m) return std::nullopt;
    return m->state;
}

bool running(const Cluster& cluster, std::size_t i) {
    // The short-circuit means core(i) is read only once the node has started.
    return cluster.started(i) && cluster.up(i) && cluster.core(i).local().state != proto::MemberState::Left;
}

bool converged_within(const Cluster& cluster, const std::vector<std::size_t>& group) {
    std::vector<std::size_t> alive;
    for (const std::size_t i : group) {
        // One unstarted node in the group makes the whole group unconverged.
        if (!cluster.started(i)) return false;
        if (running(cluster, i)) alive.push_back(i);
    }
    for (const std::size_t viewer : alive) {
        // An unknown subject yields an empty optional, which differs from Alive and fails the
        // check.
        for (const std::size_t subject : alive)
            if (subject != viewer && state_seen(cluster, viewer, subject) != proto::MemberState::Alive) return false;
        // Nobody outside the group may still count as live.
        std::uint64_t live_inside = 0;
        for (const auto& [name, member] : cluster.core(viewer).table().members()) {
            if (!core::is_live(member.state)) continue;
            const auto who = cluster.index_of_name(name);
            // Names that match no node, and nodes outside the group, are skipped.
            if (!who || std::find(group.begin(), group.end(), *who) == group.end()) continue;
            if (!running(cluster, *who)) return false;
            ++live_inside;
        }
        // For example, with three running nodes in the group, each viewer must count exactly two
        // live members among them.
        if (live_inside != alive.size() - 1) return false;
    }
    return true;
}

bool converged(const Cluster& cluster) {
    for (std::size_t viewer = 0; viewer < cluster.size(); ++viewer) {
        if (!cluster.started(viewer)) return false;
        if (!running(cluster, viewer)) continue;
        std::uint64_t running_others = 0;
        for (std::size_t subject = 0; subject < cluster.size(); ++subject) {
            if (subject == viewer || !running(cluster, subject)) continue;
            if (state_seen(cluster, viewer, subject) != proto::MemberState::Alive) return false;
            ++running_others;
        }
        // The table's total live count must match, so a live entry for a stopped node or an
        // unknown name fails the check.
        if (cluster.core(viewer).table().live() != running_others) return false;
    }
    return true;
}

bool all_see(const Cluster& cluster, std::size_t subject, proto::MemberState state) {
    for (std::size_t viewer = 0; viewer < cluster.size(); ++viewer) {
        // Viewers that are down or have left are skipped, so with no other running node the answer
        // is true.
        if (viewer == subject || !running(cluster, viewer)) continue;
        if (state_seen(cluster, viewer, subject) != state) return false;
    }
    return true;
}

}  // namespace corvane::sim
