// Member updates waiting to ride along on datagrams, and the queue that
// holds them in the order they are sent.
#pragma once

#include <cassert>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/member.hpp"
#include "core/name_hasher.hpp"
#include "core/slot_index.hpp"
#include "proto/message.hpp"

namespace corvane::core {

namespace update {
// Queues hold one per member: short names and metadata stay inline.
struct Alive {
    ShortBytes name;
    ShortBytes meta;
    SocketAddress address;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
    std::uint8_t version_min = 1;
    std::uint8_t version_max = 1;
};
struct Suspect {
    ShortBytes name;
    ShortBytes from;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
};
// `from` equal to `name` announces a leave.
struct Dead {
    ShortBytes name;
    ShortBytes from;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
};
}  // namespace update

// An owned member announcement waiting to ride along on datagrams.
using MemberUpdate = std::variant<update::Alive, update::Suspect, update::Dead>;

MemberUpdate update_from_alive(const proto::MemberRecord& r);
MemberUpdate update_from_suspect(const proto::Suspect& s);
// A message that borrows the update's bytes.
proto::Message to_message(const MemberUpdate& u) noexcept;
ByteView update_name(const MemberUpdate& u) noexcept;

struct BroadcastEntry {
    MemberUpdate update;
    std::uint32_t size = 0;  // type byte, length varint and body
    bool only_live = false;  // a transmission counts only to a live member
};

// Queued broadcasts, fewest transmissions first, then oldest; at most one
// per member name, a newer one replacing the queued one.
//
// A join storm queues one entry per member on every node, so entries are
// compact records in fixed chunks, found by a hash index of their names and
// ordered by a list per transmission count. A new entry is the newest, so it
// joins the end of the first list; a transmitted one mostly arrives in order
// at the end of the next, and otherwise finds its place from the nearer end.
// The lists and the size counts are short sorted arrays, not trees: every
// datagram moves entries between lists, and a node per move would cost an
// allocation each time.
class BroadcastQueue {
public:
    using Key = std::pair<std::uint32_t, std::uint64_t>;  // (transmissions, id)

    // Names a queued entry across calls that do not remove entries.
    struct Handle {
        std::uint32_t slot = 0;
        std::uint64_t id = 0;
    };

    class Iterator;

    // Names are indexed by `hasher`'s keyed hash: the member table's, so
    // that one hash of a name serves both.
    explicit BroadcastQueue(const NameHasher& hasher) noexcept : hasher_(hasher) {}
    BroadcastQueue(const BroadcastQueue&) = delete;
    BroadcastQueue& operator=(const BroadcastQueue&) = delete;
    // A moved-from queue is empty and usable, with the same hasher.
    BroadcastQueue(BroadcastQueue&& o) noexcept : hasher_(o.hasher_) { swap(o); }
    BroadcastQueue& operator=(BroadcastQueue&& o) noexcept {
        BroadcastQueue taken(std::move(o));
        swap(taken);
        return *this;
    }
    void swap(BroadcastQueue& o) noexcept;

    const NameHasher& hasher() const noexcept { return hasher_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    bool contains(ByteView name) const noexcept { return find_name(name) != kNone; }
    // The entry with this key, or null.
    const BroadcastEntry* find(const Key& key) const noexcept;

    // In queue order: (key, entry) pairs.
    Iterator begin() const noexcept;
    Iterator end() const noexcept;

    // How many queued entries have one size.
    struct SizeCount {
        std::uint32_t size = 0;
        std::uint32_t count = 0;
    };
    // Every size queued entries have, smallest first; valid until the
    // queue changes.
    std::span<const SizeCount> size_counts() const noexcept { return sizes_; }
    // The size of the smallest queued entry; a datagram with less room left
    // can take none of them.
    std::uint64_t smallest_size() const noexcept { return sizes_.empty() ? 0 : sizes_.front().size; }
    // How many queued entries are at most `room` bytes.
    std::uint64_t count_at_most(std::uint64_t room) const noexcept;

    // Hints ahead of a lookup by a name whose hash by this queue's hasher
    // is `name_hash`: the index place where its probe path starts, and the
    // entry most likely to be the name's own.
    void prefetch_index(std::uint64_t name_hash) const noexcept { by_name_.prefetch(name_hash); }
    void prefetch_entry(std::uint64_t name_hash) const noexcept;

    void insert(MemberUpdate update, std::uint32_t size, bool only_live);
    void erase_name(ByteView name);
    // One more transmission of the entry; it moves behind every entry with
    // fewer transmissions. A handle whose entry is gone is ignored.
    void count_transmission(Handle handle);
    // Drops entries that reached `limit` transmissions.
    void retire(std::uint32_t limit);

private:
    static constexpr std::uint32_t kNone = SlotIndex::kEmpty;
    static constexpr std::uint32_t kChunkBits = 4;
    static constexpr std::uint32_t kChunk = 1u << kChunkBits;

    struct Slot {
        BroadcastEntry entry;
        std::uint64_t id = 0;
        std::uint32_t transmissions = 0;
        // Neighbours in the list of its transmission count, in id order;
        // a free slot's `next` is the next free one.
        std::uint32_t prev = kNone;
        std::uint32_t next = kNone;
        bool used = false;
    };
    // The entries with one transmission count.
    struct List {
        std::uint32_t transmissions = 0;
        std::uint32_t first = kNone;
        std::uint32_t last = kNone;
    };
    // Only lists that hold entries, by transmission count: a few at a time,
    // since counts end at the transmit limit.
    using Lists = std::vector<List>;

    Slot& at(std::uint32_t s) noexcept { return chunks_[s >> kChunkBits][s & (kChunk - 1)]; }
    const Slot& at(std::uint32_t s) const noexcept { return chunks_[s >> kChunkBits][s & (kChunk - 1)]; }
    std::uint64_t name_hash(std::uint32_t s) const noexcept;
    std::uint32_t find_name(ByteView name) const noexcept { return find_name(name, hasher_(name)); }
    std::uint32_t find_name(ByteView name, std::uint64_t hash) const noexcept;

    std::uint32_t allocate();
    // Takes the entry, whose name hashes to `hash`, out of its list, the
    // index and the size counts.
    void remove(std::uint32_t s, std::uint64_t hash);
    // The place of the list of this count, or where it would go.
    std::size_t list_place(std::uint32_t transmissions) const noexcept;
    // The list of this count, made empty if there was none.
    List& list_of(std::uint32_t transmissions);
    void link_in_order(List& list, std::uint32_t s);
    // Takes the slot out of the list at `place`, and the list out of the
    // lists once empty.
    void unlink(std::size_t place, std::uint32_t s);
    void count_size(std::uint32_t size, int delta);
    // Gives memory back once most of the slots are free: the entries move
    // to fresh chunks in queue order, keeping their keys.
    void shrink_if_sparse();

    NameHasher hasher_;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::uint32_t free_ = kNone;
    std::size_t size_ = 0;
    SlotIndex by_name_;
    Lists lists_;
    // How many queued entries have each size, by size.
    std::vector<SizeCount> sizes_;
    std::uint64_t next_id_ = 0;

    friend class Iterator;
    friend struct BroadcastQueueTestAccess;
};

class BroadcastQueue::Iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<Key, const BroadcastEntry&>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    value_type operator*() const noexcept {
        assert(slot_ != kNone);
        const Slot& s = queue_->at(slot_);
        return {Key{s.transmissions, s.id}, s.entry};
    }
    Handle handle() const noexcept {
        assert(slot_ != kNone);
        return {slot_, queue_->at(slot_).id};
    }
    Iterator& operator++() noexcept;
    Iterator operator++(int) noexcept {
        Iterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.slot_ == b.slot_; }

private:
    friend class BroadcastQueue;
    Iterator(const BroadcastQueue* queue, std::size_t list, std::uint32_t slot) noexcept
        : queue_(queue), list_(list), slot_(slot) {}

    const BroadcastQueue* queue_ = nullptr;
    std::size_t list_ = 0;  // the place of the slot's list
    std::uint32_t slot_ = kNone;
};

}  // namespace corvane::core
