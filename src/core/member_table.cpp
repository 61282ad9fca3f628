// The member table's slots and their life cycle: members in fixed chunks,
// the indexes by name and by address, insertion, state changes, removal
// and reaping. The name order and the probe round are in files of their own.
#include "core/member_table.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace corvane::core {

namespace {

// The family, the ip bytes from offset 1, and the port, flow_info and scope_id from offsets 17, 19
// and 23 are packed low byte first. Equal addresses therefore give equal bytes and equal hashes
// under the table's hasher.
std::uint64_t hash_address(const NameHasher& hash, const SocketAddress& a) noexcept {
    std::uint8_t raw[27];
    raw[0] = static_cast<std::uint8_t>(a.family);
    std::copy(a.ip.begin(), a.ip.end(), raw + 1);
    for (unsigned i = 0; i < 2; ++i) raw[17 + i] = static_cast<std::uint8_t>(a.port >> (8 * i));
    for (unsigned i = 0; i < 4; ++i) raw[19 + i] = static_cast<std::uint8_t>(a.flow_info >> (8 * i));
    for (unsigned i = 0; i < 4; ++i) raw[23 + i] = static_cast<std::uint8_t>(a.scope_id >> (8 * i));
    return hash(ByteView(raw, sizeof raw));
}

}  // namespace

// Addresses are compared field by field, with family first and scope_id last.
bool AddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const noexcept {
    return std::tie(a.family, a.ip, a.port, a.flow_info, a.scope_id) <
           std::tie(b.family, b.ip, b.port, b.flow_info, b.scope_id);
}

std::uint64_t MemberTable::name_hash(Slot s) const noexcept { return hasher_(at(s).name); }

// This is a hint only: the first candidate for the hash may hold another name.
void MemberTable::prefetch_member(std::uint64_t name_hash) const noexcept {
    const Slot s = by_name_.first_candidate(name_hash);
    if (s != SlotIndex::kEmpty) prefetch_slot(s);
}
std::uint64_t MemberTable::address_hash(Slot s) const noexcept { return hash_address(hasher_, at(s).address); }

MemberTable::Slot MemberTable::slot_of(ByteView name) const noexcept {
    return by_name_.find(hasher_(name), [&](Slot s) { return proto::bytes_equal(at(s).name, name); });
}

bool MemberTable::has_address(const SocketAddress& a) const noexcept {
    return by_address_.find(hash_address(hasher_, a), [&](Slot s) { return at(s).address == a; }) != SlotIndex::kEmpty;
}

// The address index holds only the head of each chain; members sharing an address follow it
// through next links.
std::uint64_t MemberTable::address_count(const SocketAddress& a) const noexcept {
    std::uint64_t n = 0;
    Slot s = by_address_.find(hash_address(hasher_, a), [&](Slot o) { return at(o).address == a; });
    for (; s != SlotIndex::kEmpty; s = links(s).next) ++n;
    return n;
}

// A new slot goes second, right after the indexed head, so the index entry stays as it is: with
// A→B, linking C gives A→C→B. With no head, the slot becomes the head and enters the index.
void MemberTable::address_link(Slot s) {
    const std::uint64_t hash = address_hash(s);
    const SocketAddress& a = at(s).address;
    const Slot first = by_address_.find(hash, [&](Slot o) { return at(o).address == a; });
    AddressLinks& l = links(s);
    l.prev = first;
    if (first == SlotIndex::kEmpty) {
        l.next = SlotIndex::kEmpty;
        by_address_.insert(hash, s);
        return;
    }
    l.next = links(first).next;
    if (l.next != SlotIndex::kEmpty) links(l.next).prev = s;
    links(first).next = s;
}

// When the head leaves, its index entry passes to the next slot, or is erased if the head was
// alone.
void MemberTable::address_unlink(Slot s) {
    const AddressLinks l = links(s);
    if (l.next != SlotIndex::kEmpty) links(l.next).prev = l.prev;
    if (l.prev != SlotIndex::kEmpty)
        links(l.prev).next = l.next;
    else if (l.next != SlotIndex::kEmpty)
        by_address_.replace(address_hash(s), s, l.next);
    else
        by_address_.erase(address_hash(s), s);
}

// Removed slots stay in the name index until freed, so the present flag decides.
Member* MemberTable::find(ByteView name) noexcept {
    const Slot s = slot_of(name);
    return s != SlotIndex::kEmpty && (flags_[s] & kPresent) ? &at(s) : nullptr;
}

const Member* MemberTable::find(ByteView name) const noexcept {
    const Slot s = slot_of(name);
    return s != SlotIndex::kEmpty && (flags_[s] & kPresent) ? &at(s) : nullptr;
}

// Freed slots are reused first. Otherwise a chunk of 2^kChunkBits members and links is added at
// each chunk boundary. Existing chunks never move, so references to members stay valid as the
// table grows.
MemberTable::Slot MemberTable::new_slot() {
    if (!free_.empty()) {
        const Slot s = free_.back();
        free_.pop_back();
        return s;
    }
    const auto s = static_cast<Slot>(flags_.size());
    if ((s >> kChunkBits) == chunks_.size()) {
        chunks_.push_back(std::make_unique<Member[]>(std::size_t{1} << kChunkBits));
        address_links_.push_back(std::make_unique<AddressLinks[]>(std::size_t{1} << kChunkBits));
    }
    flags_.push_back(0);
    return s;
}

// An existing member of the same name is removed first. Every insert counts a member, marks the
// slot as a newcomer, and gives a non-live member a reap entry stamped with its state_changed.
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
    // Clearing kRemoved makes free_removed pass over this slot even though removed_ still lists
    // it.
    flags_[s] = static_cast<std::uint8_t>((flags_[s] & ~kRemoved) | kPresent);
    Member& m = at(s);
    address_link(s);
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

// The slot keeps its name and its name-index entry until free_removed, so a reinsert of the name
// returns to the same slot.
void MemberTable::remove_at(Slot s) {
    ++version_;
    Member& m = at(s);
    address_unlink(s);
    order_erase(s);
    --size_;
    m.meta = Bytes{};
    flags_[s] = static_cast<std::uint8_t>((flags_[s] & ~kPresent) | kRemoved);
    removed_.push_back(s);
}

// Only slots still exactly removed, and not present again, are freed.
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

// When the state is unchanged only the incarnation changes, and state_changed keeps its old time.
// A real change stamps now, and moving to a non-live state adds a reap entry.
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

// The heap gives the oldest entry first. With after 30 s, an entry changed at 10 s is reaped at
// now 45 s, since 35 s is at least 30 s.
void MemberTable::reap(Nanos now, Nanos after) {
    while (!reapable_.empty() && sat_sub(now, reapable_.front().changed) >= after) {
        const Reapable r = reapable_.front();
        std::pop_heap(reapable_.begin(), reapable_.end(), std::greater<>{});
        reapable_.pop_back();
        // Entries of members that came back or changed state again since
        // are stale: a later one stands for them, if any.
        if (!(flags_[r.slot] & kPresent)) continue;
        const Member& m = at(r.slot);
        // A live member, or one whose state_changed differs from the entry's, changed state after
        // this entry was made.
        if (is_live(m.state) || m.state_changed != r.changed) continue;
        remove_at(r.slot);
    }
}

// A Dead member stays a target only within gossip_to_the_dead of its death. A Left member is never
// a target.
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
