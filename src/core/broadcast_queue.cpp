// The broadcast queue's updates, lookups by name, send order and retirement.
#include "core/broadcast_queue.hpp"

#include <algorithm>

#include "core/prefetch.hpp"

namespace corvane::core {

MemberUpdate update_from_alive(const proto::MemberRecord& r) {
    return update::Alive{r.name, r.meta, r.address, r.generation, r.incarnation, r.version_min, r.version_max};
}

MemberUpdate update_from_suspect(const proto::Suspect& s) {
    return update::Suspect{s.member, s.from, s.generation, s.incarnation};
}

// The variant has three alternatives, so anything that is neither Alive nor Suspect is read as
// Dead.
proto::Message to_message(const MemberUpdate& u) noexcept {
    if (const auto* a = std::get_if<update::Alive>(&u))
        return proto::Alive{
            {a->incarnation, a->name, a->address, a->meta, a->version_min, a->version_max, a->generation}};
    if (const auto* s = std::get_if<update::Suspect>(&u))
        return proto::Suspect{s->incarnation, s->name, s->from, s->generation};
    const auto& d = std::get<update::Dead>(u);
    return proto::Dead{d.incarnation, d.name, d.from, d.generation};
}

ByteView update_name(const MemberUpdate& u) noexcept {
    return std::visit([](const auto& x) { return x.name.view(); }, u);
}

// Exchanges every field, the hasher included; both move operations are built on this.
void BroadcastQueue::swap(BroadcastQueue& o) noexcept {
    using std::swap;
    swap(hasher_, o.hasher_);
    swap(chunks_, o.chunks_);
    swap(free_, o.free_);
    swap(size_, o.size_);
    swap(by_name_, o.by_name_);
    swap(lists_, o.lists_);
    swap(sizes_, o.sizes_);
    swap(next_id_, o.next_id_);
}

// ---- Reading ---------------------------------------------------------------

BroadcastQueue::Iterator BroadcastQueue::begin() const noexcept {
    // lists_ is sorted by transmission count and holds no empty list, so the front list's head is
    // the queue's first entry.
    return lists_.empty() ? end() : Iterator(this, 0, lists_.front().first);
}

// Iterators compare only slot_, so any iterator that has walked off the last slot equals this one.
BroadcastQueue::Iterator BroadcastQueue::end() const noexcept { return Iterator(this, lists_.size(), kNone); }

BroadcastQueue::Iterator& BroadcastQueue::Iterator::operator++() noexcept {
    slot_ = queue_->at(slot_).next;
    // Running off a list's tail moves on to the next list's head, which is never kNone because
    // empty lists are erased.
    if (slot_ == kNone && ++list_ < queue_->lists_.size()) slot_ = queue_->lists_[list_].first;
    return *this;
}

std::size_t BroadcastQueue::list_place(std::uint32_t transmissions) const noexcept {
    // Binary search: for counts {0,2,5} and 3, the result is place 2, where a list for 3 would be
    // inserted.
    const auto place = std::lower_bound(lists_.begin(), lists_.end(), transmissions,
                                        [](const List& l, std::uint32_t t) { return l.transmissions < t; });
    return static_cast<std::size_t>(place - lists_.begin());
}

const BroadcastEntry* BroadcastQueue::find(const Key& key) const noexcept {
    const std::size_t place = list_place(key.first);
    if (place == lists_.size() || lists_[place].transmissions != key.first) return nullptr;
    for (std::uint32_t s = lists_[place].first; s != kNone; s = at(s).next)
        if (at(s).id == key.second) return &at(s).entry;
    return nullptr;
}

std::uint64_t BroadcastQueue::name_hash(std::uint32_t s) const noexcept {
    return hasher_(update_name(at(s).entry.update));
}

std::uint32_t BroadcastQueue::find_name(ByteView name, std::uint64_t hash) const noexcept {
    // by_name_ maps hashes to slots; on a collision, the names are compared byte by byte.
    return by_name_.find(hash,
                         [&](std::uint32_t s) { return proto::bytes_equal(update_name(at(s).entry.update), name); });
}

void BroadcastQueue::prefetch_entry(std::uint64_t name_hash) const noexcept {
    // Only the first candidate is prefetched; after a collision it may belong to another name.
    const std::uint32_t s = by_name_.first_candidate(name_hash);
    if (s != kNone) prefetch_object(&at(s));
}

std::uint64_t BroadcastQueue::count_at_most(std::uint64_t room) const noexcept {
    std::uint64_t n = 0;
    // sizes_ is ascending, so the sum stops at the first size over room: with {40:3, 60:1, 90:2}
    // and room 70, the result is 4.
    for (auto it = sizes_.begin(); it != sizes_.end() && it->size <= room; ++it) n += it->count;
    return n;
}

// ---- Changing ----------------------------------------------------------------

void BroadcastQueue::count_size(std::uint32_t size, int delta) {
    // Keeps one record per distinct size, in order; when a count reaches zero its record is
    // dropped, so smallest_size stays exact.
    const auto it = std::lower_bound(sizes_.begin(), sizes_.end(), size,
                                     [](const SizeCount& c, std::uint32_t s) { return c.size < s; });
    const bool found = it != sizes_.end() && it->size == size;
    if (delta > 0) {
        if (found)
            ++it->count;
        else
            sizes_.insert(it, SizeCount{size, 1});
    } else if (found && --it->count == 0) {
        sizes_.erase(it);
    }
}

BroadcastQueue::List& BroadcastQueue::list_of(std::uint32_t transmissions) {
    const std::size_t place = list_place(transmissions);
    // The insert keeps lists_ sorted, but it can move elements, so a List& taken earlier may no
    // longer be valid.
    if (place == lists_.size() || lists_[place].transmissions != transmissions)
        lists_.insert(lists_.begin() + static_cast<std::ptrdiff_t>(place), List{transmissions, kNone, kNone});
    return lists_[place];
}

std::uint32_t BroadcastQueue::allocate() {
    // With no free slot, a new chunk of 16 slots is threaded onto the free list from the top down,
    // leaving free_ at its lowest slot; for a second chunk the order is 16, 17, up to 31.
    if (free_ == kNone) {
        const auto first = static_cast<std::uint32_t>(chunks_.size() * kChunk);
        chunks_.push_back(std::make_unique<Slot[]>(kChunk));
        for (std::uint32_t i = kChunk; i-- > 0;) {
            at(first + i).next = free_;
            free_ = first + i;
        }
    }
    const std::uint32_t s = free_;
    free_ = at(s).next;
    // The caller must fill in entry, id and transmissions.
    at(s).used = true;
    ++size_;
    return s;
}

void BroadcastQueue::link_in_order(List& list, std::uint32_t s) {
    Slot& slot = at(s);
    // The slot goes after `before` and ahead of `after`; kNone at the ends.
    std::uint32_t before = list.last;
    std::uint32_t after = kNone;
    if (before != kNone && at(before).id > slot.id) {
        // Out of order: look from both ends at once, so the cost is the
        // distance to the nearer one.
        std::uint32_t from_front = list.first;
        std::uint32_t from_back = list.last;
        // The front walker reaches the tail, whose id is larger, no later than the back walker
        // passes the head, so the loop stops. For ids 3, 7, 9 and a new id 5, it ends with before
        // 3 and after 7.
        while (true) {
            if (at(from_front).id > slot.id) {
                after = from_front;
                before = at(from_front).prev;
                break;
            }
            if (at(from_back).id < slot.id) {
                before = from_back;
                after = at(from_back).next;
                break;
            }
            from_front = at(from_front).next;
            from_back = at(from_back).prev;
        }
    }
    slot.prev = before;
    slot.next = after;
    (before == kNone ? list.first : at(before).next) = s;
    (after == kNone ? list.last : at(after).prev) = s;
}

void BroadcastQueue::unlink(std::size_t place, std::uint32_t s) {
    Slot& slot = at(s);
    List& list = lists_[place];
    (slot.prev == kNone ? list.first : at(slot.prev).next) = slot.next;
    (slot.next == kNone ? list.last : at(slot.next).prev) = slot.prev;
    // After this erase, `place` and any List& into lists_ may be stale.
    if (list.first == kNone) lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(place));
}

// The freed slot goes to the head of the free list and is reused first. Clearing the entry
// releases its bytes; shrinking is left to the callers.
void BroadcastQueue::remove(std::uint32_t s, std::uint64_t hash) {
    Slot& slot = at(s);
    unlink(list_place(slot.transmissions), s);
    by_name_.erase(hash, s);
    count_size(slot.entry.size, -1);
    slot.entry = BroadcastEntry{};
    slot.used = false;
    slot.prev = kNone;
    slot.next = free_;
    free_ = s;
    --size_;
}

void BroadcastQueue::insert(MemberUpdate update, std::uint32_t size, bool only_live) {
    const std::uint64_t hash = hasher_(update_name(update));
    // At most one entry per name: the old one is removed before allocating, so its slot may be
    // reused at once.
    if (const std::uint32_t queued = find_name(update_name(update), hash); queued != kNone) remove(queued, hash);
    const std::uint32_t s = allocate();
    Slot& slot = at(s);
    slot.entry = BroadcastEntry{std::move(update), size, only_live};
    // A fresh id with count zero makes link_in_order take its append path at the end of list 0.
    slot.id = next_id_++;
    slot.transmissions = 0;
    link_in_order(list_of(0), s);
    by_name_.insert(hash, s);
    count_size(size, +1);
}

void BroadcastQueue::erase_name(ByteView name) {
    const std::uint64_t hash = hasher_(name);
    const std::uint32_t s = find_name(name, hash);
    if (s == kNone) return;
    remove(s, hash);
    shrink_if_sparse();
}

void BroadcastQueue::count_transmission(Handle handle) {
    // Rejects stale handles: slots out of range, freed slots, and reused slots with a different
    // id. Ids never repeat, even across a shrink.
    if (handle.slot >= chunks_.size() * kChunk) return;
    Slot& slot = at(handle.slot);
    if (!slot.used || slot.id != handle.id) return;
    unlink(list_place(slot.transmissions), handle.slot);
    if (slot.transmissions != UINT32_MAX) ++slot.transmissions;
    // list_of runs only after unlink, because unlink may erase the old list and shift places.
    link_in_order(list_of(slot.transmissions), handle.slot);
}

void BroadcastQueue::retire(std::uint32_t limit) {
    bool removed = false;
    // The highest count is last, so with limit 4 and lists {0,3,4,6}, all of list 6 goes, then
    // list 4, and then the loop stops.
    while (!lists_.empty() && lists_.back().transmissions >= limit) {
        // Removing the list's last entry erases the list once it is empty.
        const std::uint32_t last = lists_.back().last;
        remove(last, name_hash(last));
        removed = true;
    }
    if (removed) shrink_if_sparse();
}

void BroadcastQueue::shrink_if_sparse() {
    const std::size_t capacity = chunks_.size() * kChunk;
    // Ids stay unique for good, so a handle never names a later entry.
    const std::uint64_t next_id = next_id_;
    if (size_ == 0) {
        // A queue that runs empty and fills again all the time keeps its
        // one chunk; one that grew gives everything back.
        if (chunks_.size() <= 1) return;
        *this = BroadcastQueue(hasher_);
        next_id_ = next_id;
        return;
    }
    // Repacks only with at least 4 chunks and at most a quarter used: of 64 slots, 16 used
    // repacks, while 17 does not.
    if (chunks_.size() < 4 || size_ * 4 > capacity) return;
    BroadcastQueue packed(hasher_);
    // Walking the lists in queue order and allocating from a fresh queue puts the entries in
    // consecutive slots.
    for (const List& list : lists_) {
        const std::uint32_t transmissions = list.transmissions;
        for (std::uint32_t s = list.first; s != kNone; s = at(s).next) {
            Slot& old = at(s);
            const std::uint32_t t = packed.allocate();
            Slot& moved = packed.at(t);
            moved.entry = std::move(old.entry);
            moved.id = old.id;
            moved.transmissions = transmissions;
            // Ids within a list only grow, so each entry joins the end.
            packed.link_in_order(packed.list_of(transmissions), t);
            packed.by_name_.insert(packed.name_hash(t), t);
        }
    }
    // The same entries remain, so the size counts carry over unchanged.
    packed.sizes_ = std::move(sizes_);
    packed.next_id_ = next_id;
    *this = std::move(packed);
}

}  // namespace corvane::core
