// The probe round's remaining slots: placing a newcomer, taking the next
// slot, starting a new round.
#include "core/probe_order.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace corvane::core {

void ProbeOrder::insert(std::size_t ahead, Slot s) {
    assert(ahead <= remaining_);
    if (runs_.size() == head_run_) {
        // Nothing left: a round of one.
        runs_.clear();
        runs_.emplace_back(1, s);
        head_run_ = 0;
        head_pos_ = 0;
        remaining_ = 1;
        return;
    }
    // The run the new slot lands in, and where in it. A place between two
    // runs is taken at the end of the earlier one.
    std::size_t r = head_run_;
    std::size_t at = head_pos_ + ahead;
    while (at > runs_[r].size()) {
        at -= runs_[r].size();
        ++r;
    }
    std::vector<Slot>& run = runs_[r];
    run.insert(run.begin() + static_cast<std::ptrdiff_t>(at), s);
    ++remaining_;
    if (run.size() < 2 * kRun) return;
    // Splits a run grown to twice the size: the later half becomes a run
    // of its own. The head run keeps its used-up front, so it splits after
    // the head position.
    const std::size_t from = r == head_run_ ? std::max(head_pos_, run.size() / 2) : run.size() / 2;
    if (from == run.size()) return;
    std::vector<Slot> later(run.begin() + static_cast<std::ptrdiff_t>(from), run.end());
    run.resize(from);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(later));
}

ProbeOrder::Slot ProbeOrder::take() noexcept {
    assert(remaining_ > 0);
    while (head_pos_ == runs_[head_run_].size()) {
        // A used-up run gives its memory back.
        std::vector<Slot>().swap(runs_[head_run_]);
        ++head_run_;
        head_pos_ = 0;
    }
    --remaining_;
    return runs_[head_run_][head_pos_++];
}

void ProbeOrder::reset(const std::vector<Slot>& slots) {
    runs_.clear();
    for (std::size_t i = 0; i < slots.size(); i += kRun) {
        const std::size_t end = std::min(slots.size(), i + kRun);
        runs_.emplace_back(slots.begin() + static_cast<std::ptrdiff_t>(i),
                           slots.begin() + static_cast<std::ptrdiff_t>(end));
    }
    head_run_ = 0;
    head_pos_ = 0;
    remaining_ = slots.size();
}

}  // namespace corvane::core
