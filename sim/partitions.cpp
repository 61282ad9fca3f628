/*
 * For a split, each node gets its group's index, and nodes named in no group get the group count;
 * blocked then compares these.
 */
#include "sim/partitions.hpp"

#include <algorithm>

namespace corvane::sim {

void Partitions::split(const std::vector<std::vector<std::size_t>>& groups) {
    const auto rest = static_cast<std::uint32_t>(groups.size());
    std::fill(group_.begin(), group_.end(), rest);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const std::size_t node : groups[g]) group_.at(node) = static_cast<std::uint32_t>(g);
    split_ = true;
}

}  // namespace corvane::sim
