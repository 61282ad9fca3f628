#include "core/member_table.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include "core/bytes_hash.hpp"

namespace corvane::core {

namespace {

BytesLess less;

std::uint64_t hash_address(const SocketAddress& a) noexcept {
    std::uint8_t raw[27];
    raw[0] = static_cast<std::uint8_t>(a.family);
    std::copy(a.ip.begin(), a.ip.end(), raw + 1);
    for (unsigned i = 0; i < 2; ++i) raw[17 + i] = static_cast<std::uint8_t>(a.port >> (8 * i));
    for (unsigned i = 0; i < 4; ++i) raw[19 + i] = static_cast<std::uint8_t>(a.flow_info >> (8 * i));
    for (unsigned i = 0; i < 4; ++i) raw[23 + i] = static_cast<std::uint8_t>(a.scope_id >> (8 * i));
    return hash_bytes(ByteView(raw, sizeof raw));
}

}  // namespace

bool AddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const noexcept {
    return std::tie(a.family, a.ip, a.port, a.flow_info, a.scope_id) <
           std::tie(b.family, b.ip, b.port, b.flow_info, b.scope_id);
}

std::uint64_t MemberTable::name_hash(Slot s) const noexcept { return hash_bytes(at(s).name); }
std::uint64_t MemberTable::name_hash_of(ByteView name) noexcept { return hash_bytes(name); }

void MemberTable::prefetch_member(std::uint64_t name_hash) const noexcept {
    const Slot s = by_name_.first_candidate(name_hash);
    if (s != SlotIndex::kEmpty) prefetch_slot(s);
}
std::uint64_t MemberTable::address_hash(Slot s) const noexcept { return hash_address(at(s).address); }

MemberTable::Slot MemberTable::slot_of(ByteView name) const noexcept {
    return by_name_.find(hash_bytes(name), [&](Slot s) { return proto::bytes_equal(at(s).name, name); });
}

bool MemberTable::has_address(const SocketAddress& a) const noexcept {
    return by_address_.find(hash_address(a), [&](Slot s) { return at(s).address == a; }) != SlotIndex::kEmpty;
}

std::uint64_t MemberTable::address_count(const SocketAddress& a) const noexcept {
    std::uint64_t n = 0;
    by_address_.for_each_on_path(hash_address(a), [&](Slot s) { n += at(s).address == a ? 1 : 0; });
    return n;
}

Member* MemberTable::find(ByteView name) noexcept {
    const Slot s = slot_of(name);
    return s != SlotIndex::kEmpty && (flags_[s] & kPresent) ? &at(s) : nullptr;
}

const Member* MemberTable::find(ByteView name) const noexcept {
    const Slot s = slot_of(name);
    return s != SlotIndex::kEmpty && (flags_[s] & kPresent) ? &at(s) : nullptr;
}

std::vector<Bytes> MemberTable::new_names() const {
    std::vector<Bytes> names;
    names.reserve(newcomers_.size());
    for (const Slot s : newcomers_) names.push_back(at(s).name);
    return names;
}

MemberTable::Slot MemberTable::new_slot() {
    if (!free_.empty()) {
        const Slot s = free_.back();
        free_.pop_back();
        return s;
    }
    const auto s = static_cast<Slot>(flags_.size());
    if ((s >> kChunkBits) == chunks_.size())
        chunks_.push_back(std::make_unique<Member[]>(std::size_t{1} << kChunkBits));
    flags_.push_back(0);
    return s;
}

Member& MemberTable::insert(Member member) {
    if (find(member.name)) remove(member.name);
    ++version_;
    // A name removed but still held by the probe order comes back to the
    // same slot, so that the order keeps meaning this name.
    Slot s = slot_of(member.name);
    if (s == SlotIndex::kEmpty) {
        s = new_slot();
        at(s) = std::move(member);
        by_name_.insert(name_hash(s), s);
    } else {
        at(s) = std::move(member);
    }
    flags_[s] = static_cast<std::uint8_t>((flags_[s] & ~kRemoved) | kPresent);
    Member& m = at(s);
    by_address_.insert(address_hash(s), s);
    order_insert(s);
    ++size_;
    if (is_live(m.state))
        ++live_;
    else {
        reapable_.push_back({m.state_changed, s});
        std::push_heap(reapable_.begin(), reapable_.end(), std::greater<>{});
    }
    newcomers_.push_back(s);
    return m;
}

void MemberTable::remove(ByteView name) {
    const Slot s = slot_of(name);
    if (s != SlotIndex::kEmpty && (flags_[s] & kPresent)) remove_at(s);
}

void MemberTable::remove_at(Slot s) {
    ++version_;
    Member& m = at(s);
    by_address_.erase(address_hash(s), s);
    order_erase(s);
    --size_;
    m.meta = Bytes{};
    flags_[s] = static_cast<std::uint8_t>((flags_[s] & ~kPresent) | kRemoved);
    removed_.push_back(s);
}

void MemberTable::free_removed() {
    for (const Slot s : removed_) {
        if ((flags_[s] & (kRemoved | kPresent)) != kRemoved) continue;
        by_name_.erase(name_hash(s), s);
        at(s) = Member{};
        flags_[s] = 0;
        free_.push_back(s);
    }
    removed_.clear();
}

Member& MemberTable::set_state(Member& member, MemberState state, std::uint32_t incarnation, Nanos now) {
    ++version_;
    const bool was_live = is_live(member.state);
    const bool revives = !was_live && is_live(state);
    if (was_live && !is_live(state)) --live_;
    if (revives) ++live_;
    // Coming back to life is a change of state, so the slot is known there.
    if (state != member.state) {
        const Slot s = slot_of(member.name);
        if (revives) newcomers_.push_back(s);
        order_set_state(s, member.state, state);
        member.state_changed = now;
        if (!is_live(state)) {
            reapable_.push_back({now, s});
            std::push_heap(reapable_.begin(), reapable_.end(), std::greater<>{});
        }
    }
    member.state = state;
    member.incarnation = incarnation;
    return member;
}

void MemberTable::reap(Nanos now, Nanos after) {
    while (!reapable_.empty() && sat_sub(now, reapable_.front().changed) >= after) {
        const Reapable r = reapable_.front();
        std::pop_heap(reapable_.begin(), reapable_.end(), std::greater<>{});
        reapable_.pop_back();
        // Entries of members that came back or changed state again since
        // are stale: a later one stands for them, if any.
        if (!(flags_[r.slot] & kPresent)) continue;
        const Member& m = at(r.slot);
        if (is_live(m.state) || m.state_changed != r.changed) continue;
        remove_at(r.slot);
    }
}

// ---- the name order ----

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

// ---- the probe cycle ----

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

bool is_gossip_target(const Member& m, Nanos now, Duration gossip_to_the_dead) noexcept {
    switch (m.state) {
        case MemberState::Alive:
        case MemberState::Suspect:
            return true;
        case MemberState::Dead:
            return sat_sub(now, m.state_changed) < gossip_to_the_dead.as_nanos();
        case MemberState::Left:
            return false;
    }
    return false;
}

}  // namespace corvane::core
