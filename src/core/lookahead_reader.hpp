// Reads a run of decoded items a few ahead of the caller, so that the
// member table's and the broadcast queue's cache misses overlap.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/broadcast_queue.hpp"
#include "core/member_table.hpp"
#include "proto/message.hpp"

namespace corvane::core {

// Hands out a run of decoded items (a push-pull state's entries, a
// datagram's messages) in order, decoding them some steps ahead of the
// caller. Each item about a member is a lookup in the member table, and
// maybe in the broadcast queue, that mostly misses the cache in a large
// table; with the items known early, the table (and the queue, when given)
// is asked to fetch each one's index place first and the member (or queued
// entry) a few steps later, so the misses overlap instead of coming one
// after another. Only hints: what the caller sees is the same as reading
// the items directly.
//
// `Items` has `std::optional<Item> next()`; `name_of(item)` is the member
// name the item is about, or nothing.
template <class Items, class NameOf>
class LookaheadReader {
public:
    using Item = typename decltype(std::declval<Items&>().next())::value_type;

    // The queue, when given, hashes names as the table does: each name is
    // hashed once for both.
    LookaheadReader(Items items, const MemberTable& table, const BroadcastQueue* queue, NameOf name_of) noexcept
        : items_(std::move(items)), table_(table), queue_(queue), name_of_(std::move(name_of)) {
        assert(!queue_ || queue_->hasher() == table_.hasher());
    }

    std::optional<Item> next() noexcept {
        while (count_ < kIndexAhead && !ended_) read_one();
        if (count_ == 0) return std::nullopt;
        // The member step for every item up to kMemberAhead places on: in a
        // long run that is the one newly in reach; at the start, and in a
        // run shorter than that, all of them at once.
        for (const std::size_t reach = std::min(count_, kMemberAhead + 1); members_fetched_ < reach;
             ++members_fetched_) {
            const Ahead& a = at(members_fetched_);
            if (!a.named) continue;
            table_.prefetch_member(a.hash);
            if (queue_) queue_->prefetch_entry(a.hash);
        }
        const Item item = ring_[head_].ahead.item;
        head_ = (head_ + 1) % kIndexAhead;
        --count_;
        --members_fetched_;
        return item;
    }

private:
    static constexpr std::size_t kIndexAhead = 16;
    static constexpr std::size_t kMemberAhead = 8;

    struct Ahead {
        Item item;
        std::uint64_t hash;
        bool named;
    };
    // A reader lives for one datagram, often of a single message: the ring
    // is left unset until each place is written.
    static_assert(std::is_trivially_copyable_v<Item> && std::is_trivially_destructible_v<Item>);
    union Place {
        Place() noexcept {}
        Ahead ahead;
    };

    Ahead& at(std::size_t offset) noexcept { return ring_[(head_ + offset) % kIndexAhead].ahead; }

    void read_one() noexcept {
        auto item = items_.next();
        if (!item) {
            ended_ = true;
            return;
        }
        const std::optional<ByteView> name = name_of_(*item);
        const std::uint64_t hash = name ? table_.hasher()(*name) : 0;
        std::construct_at(&at(count_++), Ahead{*item, hash, name.has_value()});
        if (!name) return;
        table_.prefetch_index(hash);
        if (queue_) queue_->prefetch_index(hash);
    }

    Items items_;
    const MemberTable& table_;
    const BroadcastQueue* queue_;
    NameOf name_of_;
    std::array<Place, kIndexAhead> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    // How many items from the head have had their member step.
    std::size_t members_fetched_ = 0;
    bool ended_ = false;
};

}  // namespace corvane::core
