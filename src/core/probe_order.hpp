// What is left of the current probe round, held in short runs so that a
// member joining mid-round is cheap to place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::core {

// What is left of a probe round: member slots in the order they will be
// probed. A member that joins mid-round goes in at a random place among
// those still to come, and a join storm brings a newcomer per member, so
// the round is held in short runs: an insert shifts one run, found by
// walking the runs' sizes, instead of the whole rest of the round.
class ProbeOrder {
public:
    using Slot = std::uint32_t;

    std::size_t remaining() const noexcept { return remaining_; }
    bool empty() const noexcept { return remaining_ == 0; }

    // Puts `s` after the first `ahead` slots still to come; `ahead` is at
    // most remaining().
    void insert(std::size_t ahead, Slot s);
    // Takes the next slot of the round, which is not empty.
    Slot take() noexcept;
    // Starts a new round of `slots`, in order.
    void reset(const std::vector<Slot>& slots);

private:
    static constexpr std::size_t kRun = 256;

    // Runs before head_run_ are used up and hold nothing; the round goes
    // on at runs_[head_run_][head_pos_].
    std::vector<std::vector<Slot>> runs_;
    std::size_t head_run_ = 0;
    std::size_t head_pos_ = 0;
    std::size_t remaining_ = 0;
};

}  // namespace corvane::core
