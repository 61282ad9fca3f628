// The fill walk's stop test: the smallest size not yet taken, stepped up
// as entries are taken.
#include "core/fill_stop.hpp"

#include <cassert>

namespace corvane::core {

// The assert requires the previous walk to have ended with finish().
void FillStop::start(std::span<const BroadcastQueue::SizeCount> sizes) noexcept {
    assert(counted_.empty());
    sizes_ = sizes;
    next_ = 0;
    taken_at_next_ = 0;
}

// A size above the current smallest is counted aside until next_ reaches it. With sizes {10:2,
// 20:1, 30:1}, taking 20 sets taken_above_[20] = 1; two 10s then step past 10, find 20 already
// fully taken, and stop at 30 with 0 taken.
void FillStop::take(std::uint32_t size) {
    assert(next_ < sizes_.size() && size >= sizes_[next_].size);
    if (size != sizes_[next_].size) {
        if (size >= taken_above_.size()) taken_above_.resize(static_cast<std::size_t>(size) + 1, 0);
        if (taken_above_[size]++ == 0) counted_.push_back(size);
        return;
    }
    ++taken_at_next_;
    while (next_ < sizes_.size() && taken_at_next_ == sizes_[next_].count) {
        if (++next_ == sizes_.size()) break;
        const std::uint32_t size_next = sizes_[next_].size;
        taken_at_next_ = size_next < taken_above_.size() ? taken_above_[size_next] : 0;
    }
}

// Only the sizes used in this walk are zeroed, which keeps taken_above_ all zero without clearing
// the whole vector.
void FillStop::finish() noexcept {
    for (const std::uint32_t size : counted_) taken_above_[size] = 0;
    counted_.clear();
}

}  // namespace corvane::core
