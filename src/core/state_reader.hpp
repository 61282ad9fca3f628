#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/member_table.hpp"
#include "proto/message.hpp"

namespace corvane::core {

// Hands out a push-pull state's entries in order, decoding them some steps
// ahead of the caller. A large state is a long run of independent lookups
// in the member table, each of which mostly misses the cache; with the
// entries known early, the table is asked to fetch each one's index place
// first and its member a few steps later, so the misses overlap instead of
// coming one after another. Only hints: what the caller sees is the same
// as reading the entries directly.
class StateReader {
public:
    StateReader(proto::PushPullEntries entries, const MemberTable& table) noexcept : entries_(entries), table_(table) {}

    std::optional<proto::PushPullEntry> next() noexcept {
        while (count_ < kIndexAhead && !ended_) read_one();
        if (count_ == 0) return std::nullopt;
        if (count_ > kMemberAhead) table_.prefetch_member(at(kMemberAhead).hash);
        const proto::PushPullEntry entry = ring_[head_].entry;
        head_ = (head_ + 1) % kIndexAhead;
        --count_;
        return entry;
    }

private:
    static constexpr std::size_t kIndexAhead = 16;
    static constexpr std::size_t kMemberAhead = 8;

    struct Ahead {
        proto::PushPullEntry entry;
        std::uint64_t hash = 0;
    };

    Ahead& at(std::size_t offset) noexcept { return ring_[(head_ + offset) % kIndexAhead]; }

    void read_one() noexcept {
        auto e = entries_.next();
        if (!e) {
            ended_ = true;
            return;
        }
        Ahead& slot = at(count_++);
        slot.entry = *e;
        slot.hash = MemberTable::name_hash_of(e->record.name);
        table_.prefetch_index(slot.hash);
    }

    proto::PushPullEntries entries_;
    const MemberTable& table_;
    std::array<Ahead, kIndexAhead> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool ended_ = false;
};

}  // namespace corvane::core
