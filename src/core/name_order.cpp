// The member table's name order: short sorted blocks of slots that count
// the states in each, so that the reads by state and rank (how many, the
// k-th, a random choice of k) need no walk of the whole table.
#include <algorithm>

#include "core/bytes_less.hpp"
#include "core/member_table.hpp"

namespace corvane::core {

namespace {

BytesLess less;

}  // namespace

std::size_t MemberTable::block_for(ByteView name) const noexcept {
    // The first block whose last name is not below `name`.
    std::size_t lo = 0, hi = blocks_.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (less(blocks_[mid].last, name))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

MemberTable::Position MemberTable::lower_bound(ByteView name) const noexcept {
    const std::size_t block = block_for(name);
    if (block == blocks_.size()) return {block, 0};
    const auto& e = blocks_[block].entries;
    const auto it = std::lower_bound(e.begin(), e.end(), name,
                                     [this](std::uint32_t x, ByteView n) { return less(at(x & kSlotMask).name, n); });
    return {block, static_cast<std::size_t>(it - e.begin())};
}

MemberTable::Position MemberTable::position_of(Slot s) const noexcept {
    // A scan of one block's slots reads less memory than a binary search
    // that reads a member at every step.
    const std::size_t block = block_for(at(s).name);
    const auto& e = blocks_[block].entries;
    const auto it = std::find_if(e.begin(), e.end(), [s](std::uint32_t x) { return (x & kSlotMask) == s; });
    return {block, static_cast<std::size_t>(it - e.begin())};
}

void MemberTable::order_insert(Slot s) {
    const Member& m = at(s);
    const auto state = static_cast<unsigned>(m.state);
    if (blocks_.empty()) {
        blocks_.emplace_back();
        blocks_.back().entries.push_back(entry(s, m.state));
        blocks_.back().last = m.name;
        ++blocks_.back().counts[state];
        return;
    }
    Position p = lower_bound(m.name);
    if (p.block == blocks_.size()) {
        p.block = blocks_.size() - 1;
        p.pos = blocks_.back().entries.size();
    }
    Block& b = blocks_[p.block];
    b.entries.insert(b.entries.begin() + static_cast<std::ptrdiff_t>(p.pos), entry(s, m.state));
    if (p.pos + 1 == b.entries.size()) b.last = m.name;
    ++b.counts[state];
    if (b.entries.size() < kBlockMax) return;
    // Splits a full block in two halves.
    Block upper;
    upper.entries.assign(b.entries.begin() + kBlockMax / 2, b.entries.end());
    upper.last = std::move(b.last);
    b.entries.resize(kBlockMax / 2);
    b.entries.shrink_to_fit();
    b.last = at(b.entries.back() & kSlotMask).name;
    for (const std::uint32_t e : upper.entries) {
        --b.counts[state_of(e)];
        ++upper.counts[state_of(e)];
    }
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(p.block) + 1, std::move(upper));
}

void MemberTable::order_erase(Slot s) {
    const Position p = position_of(s);
    Block& b = blocks_[p.block];
    --b.counts[state_of(b.entries[p.pos])];
    b.entries.erase(b.entries.begin() + static_cast<std::ptrdiff_t>(p.pos));
    if (b.entries.empty())
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(p.block));
    else if (p.pos == b.entries.size())
        b.last = at(b.entries.back() & kSlotMask).name;
}

void MemberTable::order_set_state(Slot s, MemberState from, MemberState to) {
    const Position p = position_of(s);
    Block& b = blocks_[p.block];
    std::uint32_t& e = b.entries[p.pos];
    e = entry(e & kSlotMask, to);
    --b.counts[static_cast<unsigned>(from)];
    ++b.counts[static_cast<unsigned>(to)];
}

namespace {

std::size_t in_set(const std::uint32_t (&counts)[4], StateSet states) noexcept {
    std::size_t n = 0;
    for (unsigned s = 0; s < 4; ++s)
        if (states & (1u << s)) n += counts[s];
    return n;
}

}  // namespace

std::size_t MemberTable::count(StateSet states) const noexcept {
    std::size_t n = 0;
    for (const Block& b : blocks_) n += in_set(b.counts, states);
    return n;
}

const Member& MemberTable::nth(StateSet states, std::size_t k) const noexcept {
    for (const Block& b : blocks_) {
        const std::size_t here = in_set(b.counts, states);
        if (k >= here) {
            k -= here;
            continue;
        }
        for (const std::uint32_t e : b.entries) {
            if (!(states & (1u << state_of(e)))) continue;
            if (k-- == 0) return at(e & kSlotMask);
        }
    }
    return at(blocks_.back().entries.back() & kSlotMask);  // not reached for k below the count
}

std::size_t MemberTable::rank(StateSet states, ByteView name) const noexcept {
    const Position p = lower_bound(name);
    std::size_t n = 0;
    for (std::size_t i = 0; i < p.block; ++i) n += in_set(blocks_[i].counts, states);
    if (p.block < blocks_.size())
        for (std::size_t i = 0; i < p.pos; ++i) n += (states >> state_of(blocks_[p.block].entries[i])) & 1u;
    return n;
}

std::vector<const Member*> MemberTable::all_in(StateSet states) const {
    std::vector<const Member*> out;
    for (const Block& b : blocks_) {
        if (in_set(b.counts, states) == 0) continue;
        for (const std::uint32_t e : b.entries)
            if (states & (1u << state_of(e))) out.push_back(&at(e & kSlotMask));
    }
    return out;
}

std::vector<const Member*> MemberTable::choose(StateSet states, std::uint64_t k, Rng& rng,
                                               std::span<const Member* const> except) const {
    // The list of candidates is never made. A position in it is a rank
    // among the members in `states` once the excepted members up to there
    // are stepped over: the i-th excepted one, of rank r, is stepped over
    // by every position from r - i on.
    const std::size_t members = count(states);
    std::vector<const Member*> walked;
    std::vector<std::size_t> stepped_from;
    stepped_from.reserve(except.size());
    if (except.size() * kChooseByWalk >= members) {
        walked = all_in(states);
        for (std::size_t r = 0, i = 0; r < walked.size() && i < except.size(); ++r)
            if (walked[r] == except[i]) stepped_from.push_back(r - i++);
    } else {
        for (std::size_t i = 0; i < except.size(); ++i) stepped_from.push_back(rank(states, except[i]->name) - i);
    }
    const auto positions = rng.choose_positions(members - std::min(except.size(), members), k);
    if (walked.empty() && positions.size() * kChooseByWalk >= members) walked = all_in(states);
    std::vector<const Member*> chosen;
    chosen.reserve(positions.size());
    for (const std::size_t at : positions) {
        const auto stepped = std::upper_bound(stepped_from.begin(), stepped_from.end(), at) - stepped_from.begin();
        const std::size_t r = at + static_cast<std::size_t>(stepped);
        chosen.push_back(walked.empty() ? &nth(states, r) : walked[r]);
    }
    return chosen;
}

}  // namespace corvane::core
