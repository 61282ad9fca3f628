// The member table's probe round: every live member once per round in a
// random order, with members that join or come back to life mid-round put
// at random places among those still to come.
#include <utility>

#include "core/member_table.hpp"

namespace corvane::core {

std::vector<Bytes> MemberTable::new_names() const {
    std::vector<Bytes> names;
    names.reserve(newcomers_.size());
    for (const Slot s : newcomers_) names.push_back(at(s).name);
    return names;
}

const Member* MemberTable::next_probe_target(Rng& rng) {
    auto& order = probe_order_;
    const std::vector<Slot> fresh = std::exchange(newcomers_, {});
    if (!order.empty()) {
        for (const Slot s : fresh) {
            if (flags_[s] & kInRound) continue;
            order.insert(rng.below(order.remaining() + 1), s);
            flags_[s] |= kInRound;
        }
    }
    for (bool rebuilt = false;;) {
        while (!order.empty()) {
            const Slot s = order.take();
            flags_[s] &= static_cast<std::uint8_t>(~kInRound);
            if ((flags_[s] & kPresent) && is_live(at(s).state)) return &at(s);
        }
        if (rebuilt) return nullptr;
        rebuilt = true;
        // The order is used up: nothing holds the removed names any more.
        free_removed();
        std::vector<Slot> next;
        next.reserve(live_);
        for (const Block& b : blocks_)
            for (const std::uint32_t e : b.entries)
                if (is_live(static_cast<MemberState>(state_of(e)))) next.push_back(e & kSlotMask);
        for (std::size_t i = next.size(); i >= 2; --i) std::swap(next[i - 1], next[rng.below(i)]);
        for (const Slot s : next) flags_[s] |= kInRound;
        order.reset(next);
        newcomers_.clear();
    }
}

}  // namespace corvane::core
