// When filling a datagram with queued broadcasts may stop: the test that
// no entry not yet reached can still fit, in constant time per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/broadcast_queue.hpp"

namespace corvane::core {

// Tells a walk that fills a datagram from the broadcast queue when no entry
// it has not reached yet can fit the room left, so that it stops there
// rather than walk the rest of a long queue.
//
// Every entry the walk skipped was larger than the room then, and the room
// only shrinks, so an entry not reached yet fits exactly when the smallest
// size of the entries not taken is at most the room. That size only grows
// as entries are taken, so it steps up through the queue's sizes in order,
// past each size whose entries have all been taken: one step per taken
// entry at most, and one check per entry walked.
//
// Its buffers are kept from one walk to the next, so a walk allocates
// nothing once they have grown to the sizes the datagrams take.
class FillStop {
public:
    // A walk over a queue whose entries have these sizes; the queue must
    // not change until finish().
    void start(std::span<const BroadcastQueue::SizeCount> sizes) noexcept;
    // The walk took an entry of this size, one the queue holds.
    void take(std::uint32_t size);
    // Whether an entry of the queue not reached yet may still fit.
    bool any_fits(std::uint64_t room) const noexcept { return next_ < sizes_.size() && sizes_[next_].size <= room; }
    // Ends the walk; the next one starts with start().
    void finish() noexcept;

private:
    std::span<const BroadcastQueue::SizeCount> sizes_;
    // The place in `sizes_` of the smallest size not all taken, and how
    // many of that size were taken.
    std::size_t next_ = 0;
    std::uint32_t taken_at_next_ = 0;
    // How many entries of each larger size were taken, by size; zero
    // between walks.
    std::vector<std::uint32_t> taken_above_;
    // The sizes counted in `taken_above_`, to clear them afterwards.
    std::vector<std::uint32_t> counted_;
};

}  // namespace corvane::core
