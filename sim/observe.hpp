#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sim/cluster.hpp"

namespace corvane::sim {

// How `viewer` holds `subject` in its member table; none when it does not
// know it (or `viewer` has not started).
std::optional<proto::MemberState> state_seen(const Cluster& cluster, std::size_t viewer, std::size_t subject);

// A node that is up and has not left.
bool running(const Cluster& cluster, std::size_t i);

// Every node has started, and every running node holds every other running
// node Alive and no other member as live.
bool converged(const Cluster& cluster);
// The same, among `group` only: members outside it are not looked at.
bool converged_within(const Cluster& cluster, const std::vector<std::size_t>& group);

// Every running node but `subject` holds `subject` in `state`.
bool all_see(const Cluster& cluster, std::size_t subject, proto::MemberState state);

// Pointers to node i's recorded outputs of kind T, in order.
template <class T>
std::vector<std::pair<Nanos, const T*>> outputs_of(const Cluster& cluster, std::size_t i) {
    std::vector<std::pair<Nanos, const T*>> found;
    for (const auto& r : cluster.outputs(i))
        if (const auto* o = std::get_if<T>(&r.output)) found.emplace_back(r.at, o);
    return found;
}

// The same, about the member named like node `subject` only.
template <class T>
std::vector<std::pair<Nanos, const T*>> outputs_about(const Cluster& cluster, std::size_t i, std::size_t subject) {
    std::vector<std::pair<Nanos, const T*>> found;
    for (const auto& [at, o] : outputs_of<T>(cluster, i))
        if (proto::as_text(o->info.name) == cluster.name(subject)) found.emplace_back(at, o);
    return found;
}

}  // namespace corvane::sim
