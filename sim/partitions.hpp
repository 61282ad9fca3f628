#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace corvane::sim {

// Which links of the simulated network are cut. A link is an ordered pair
// of nodes, so one direction can fail alone. Group splits are kept apart from
// single cuts: a split of ten thousand nodes costs one number per node, not
// a set of pairs.
class Partitions {
public:
    explicit Partitions(std::size_t nodes) : group_(nodes, 0) {}

    // Cuts the link from `from` to `to` only.
    void cut(std::size_t from, std::size_t to) { pairs_.emplace(from, to); }
    void cut_both(std::size_t a, std::size_t b) {
        cut(a, b);
        cut(b, a);
    }
    // Cuts every link between different groups. Nodes named in no group
    // form one more group of their own.
    void split(const std::vector<std::vector<std::size_t>>& groups);
    // Restores every link, split and single cuts alike.
    void heal() {
        pairs_.clear();
        split_ = false;
    }
    void heal(std::size_t a, std::size_t b) {
        pairs_.erase({a, b});
        pairs_.erase({b, a});
    }

    bool blocked(std::size_t from, std::size_t to) const noexcept {
        if (split_ && group_[from] != group_[to]) return true;
        return !pairs_.empty() && pairs_.contains({from, to});
    }

private:
    std::vector<std::uint32_t> group_;
    bool split_ = false;
    std::set<std::pair<std::size_t, std::size_t>> pairs_;
};

}  // namespace corvane::sim
