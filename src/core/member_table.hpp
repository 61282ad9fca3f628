// The member table: every other known member, with the name order that the
// reads by state and rank walk and the probe round. Slots and indexes are in
// member_table.cpp, the name order in name_order.cpp, the round in
// probe_round.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/member.hpp"
#include "core/name_hasher.hpp"
#include "core/prefetch.hpp"
#include "core/probe_order.hpp"
#include "core/rng.hpp"
#include "core/slot_index.hpp"

namespace corvane::core {

// Orders socket addresses; any total order serves.
struct AddressLess {
    bool operator()(const SocketAddress& a, const SocketAddress& b) const noexcept;
};

// Sets of member states, for the reads that pick members by state.
using StateSet = std::uint8_t;
constexpr StateSet state_bit(MemberState s) noexcept { return static_cast<StateSet>(1u << static_cast<unsigned>(s)); }
constexpr StateSet kAliveOnly = state_bit(MemberState::Alive);
constexpr StateSet kLiveStates = state_bit(MemberState::Alive) | state_bit(MemberState::Suspect);
constexpr StateSet kDeadOnly = state_bit(MemberState::Dead);

// Every other known member, by name as bytes, with the live count, the
// number of members per address and the probe order.
//
// Members live in fixed chunks, so a member never moves while it is in the
// table. Lookups by name and by address go through hash indexes of slot
// numbers; the name order is a list of short sorted blocks that count the
// states in each, so that the k-th member of some states in name order is
// found without walking the table. Dead and Left members wait in a queue by
// the time they changed state until they are reaped.
class MemberTable {
public:
    using Slot = std::uint32_t;

    // Names and addresses are indexed by `hasher`'s keyed hash.
    explicit MemberTable(const NameHasher& hasher) noexcept : hasher_(hasher) {}
    MemberTable(const MemberTable&) = delete;
    MemberTable& operator=(const MemberTable&) = delete;

    // Name order; each step gives the name and the member.
    class Iterator {
    public:
        using value_type = std::pair<ByteView, const Member&>;
        value_type operator*() const {
            const Member& m = table_->at(table_->blocks_[block_].entries[pos_] & kSlotMask);
            return {ByteView(m.name), m};
        }
        Iterator& operator++() {
            // Members sit in the order they joined, not by name: fetch one
            // some steps ahead so that a walk of a large table overlaps its
            // cache misses.
            const auto& entries = table_->blocks_[block_].entries;
            if (pos_ + kWalkAhead < entries.size()) table_->prefetch_slot(entries[pos_ + kWalkAhead] & kSlotMask);
            if (++pos_ == table_->blocks_[block_].entries.size()) {
                ++block_;
                pos_ = 0;
            }
            return *this;
        }
        bool operator==(const Iterator& o) const noexcept { return block_ == o.block_ && pos_ == o.pos_; }

    private:
        friend class MemberTable;
        Iterator(const MemberTable* t, std::size_t block, std::size_t pos) : table_(t), block_(block), pos_(pos) {}
        const MemberTable* table_;
        std::size_t block_;
        std::size_t pos_;
    };
    struct Members {
        const MemberTable* table;
        Iterator begin() const noexcept { return {table, 0, 0}; }
        Iterator end() const noexcept { return {table, table->blocks_.size(), 0}; }
        std::size_t size() const noexcept { return table->size_; }
    };

    Members members() const noexcept { return {this}; }
    std::size_t size() const noexcept { return size_; }
    std::uint64_t live() const noexcept { return live_; }
    bool has_address(const SocketAddress& a) const noexcept;
    std::uint64_t address_count(const SocketAddress& a) const noexcept;

    Member* find(ByteView name) noexcept;
    const Member* find(ByteView name) const noexcept;

    // The hash the indexes take, shared with the broadcast queue.
    const NameHasher& hasher() const noexcept { return hasher_; }

    // Hints for a caller about to find many names, one after another: with
    // the hash of a name, fetch the index place a find starts at, and some
    // steps later (once that place has arrived) the member it most likely
    // names. They change nothing and may be skipped.
    void prefetch_index(std::uint64_t name_hash) const noexcept { by_name_.prefetch(name_hash); }
    void prefetch_member(std::uint64_t name_hash) const noexcept;

    // A new member, whose name is not in the table yet; new members always
    // enter Alive.
    Member& insert(Member member);
    // Removes a member. Only Dead and Left members are ever reaped, so the
    // live count does not change.
    void remove(ByteView name);
    // Records a change to a member made outside set_state, so readers of
    // the table know to look again.
    void touch() noexcept { ++version_; }
    // Rises with every change to the table or a member in it.
    std::uint64_t version() const noexcept { return version_; }
    // Sets state and incarnation of a member that exists, keeping the live
    // count and the names waiting for the probe order in step.
    Member& set_state(Member& member, MemberState state, std::uint32_t incarnation, Nanos now);

    // Members whose state is in `states`: how many, the k-th of them in name
    // order (k below the count), how many of them come before `name`, and
    // all of them in name order.
    std::size_t count(StateSet states) const noexcept;
    const Member& nth(StateSet states, std::size_t k) const noexcept;
    std::size_t rank(StateSet states, ByteView name) const noexcept;
    std::vector<const Member*> all_in(StateSet states) const;
    // Chooses min(k, candidates) members at random, in random order. The
    // candidates are the members in `states`, in name order, less `except`,
    // which must list distinct members in `states`, in name order. The draws
    // and the choice are those of Rng::choose_front over a list of the
    // candidates. A long `except` is stepped over by one walk of the members,
    // not a rank per member.
    std::vector<const Member*> choose(StateSet states, std::uint64_t k, Rng& rng,
                                      std::span<const Member* const> except = {}) const;

    // Removes the Dead and Left members whose state changed at least
    // `after` before `now`.
    void reap(Nanos now, Nanos after);

    // The probe cycle: the next member to probe, or none. Names that joined
    // or came back to life since the last call go into the rest of the
    // current round at random places; once a round is used up, the live
    // members in name order are shuffled into the next.
    const Member* next_probe_target(Rng& rng);

    // Names that joined or came back to life since the probe order last
    // took them in, repeats kept.
    std::vector<Bytes> new_names() const;
    void clear_new_names() noexcept { newcomers_.clear(); }

private:
    static constexpr unsigned kChunkBits = 7;
    static constexpr std::size_t kBlockMax = 512;
    static constexpr std::uint32_t kStateShift = 30;
    static constexpr std::uint32_t kSlotMask = (1u << kStateShift) - 1;
    static constexpr std::size_t kWalkAhead = 8;
    // choose walks all the members in the states once, instead of a search
    // for each one chosen, when at least one in this many is chosen.
    static constexpr std::size_t kChooseByWalk = 64;

    // Slot flags.
    static constexpr std::uint8_t kPresent = 1;  // in the table
    static constexpr std::uint8_t kRemoved = 2;  // removed, its name kept until the probe order lets go
    static constexpr std::uint8_t kInRound = 4;  // still to come in the current probe round

    struct Block {
        std::vector<std::uint32_t> entries;  // slot | state << kStateShift
        std::uint32_t counts[4] = {};        // by state
        // The name of the last entry, so that finding a block by name reads
        // no member. Blocks are found by it, so it must never fall below a
        // name the block holds.
        ShortBytes last;
    };
    struct Position {
        std::size_t block;
        std::size_t pos;
    };
    struct Reapable {
        Nanos changed;
        Slot slot;
        bool operator>(const Reapable& o) const noexcept { return changed > o.changed; }
    };

    // The links of members sharing an address, kept in chunks beside the
    // members', which grow by exact steps where a vector would keep up to as
    // much again spare.
    struct AddressLinks {
        Slot next;
        Slot prev;
    };

    Member& at(Slot s) noexcept { return chunks_[s >> kChunkBits][s & ((1u << kChunkBits) - 1)]; }
    const Member& at(Slot s) const noexcept { return chunks_[s >> kChunkBits][s & ((1u << kChunkBits) - 1)]; }
    AddressLinks& links(Slot s) noexcept { return address_links_[s >> kChunkBits][s & ((1u << kChunkBits) - 1)]; }
    const AddressLinks& links(Slot s) const noexcept {
        return address_links_[s >> kChunkBits][s & ((1u << kChunkBits) - 1)];
    }
    static std::uint32_t entry(Slot s, MemberState state) noexcept {
        return s | (static_cast<std::uint32_t>(state) << kStateShift);
    }
    static unsigned state_of(std::uint32_t e) noexcept { return e >> kStateShift; }
    void prefetch_slot(Slot s) const noexcept { prefetch_object(&at(s)); }
    std::uint64_t name_hash(Slot s) const noexcept;
    std::uint64_t address_hash(Slot s) const noexcept;
    void address_link(Slot s);
    void address_unlink(Slot s);
    // The slot holding `name`, in the table or removed but kept, or kEmpty.
    Slot slot_of(ByteView name) const noexcept;
    Slot new_slot();
    // Removes the member in slot `s`, which is in the table.
    void remove_at(Slot s);
    void free_removed();

    // The name order.
    Position lower_bound(ByteView name) const noexcept;
    // The first block that can hold `name`, or blocks_.size().
    std::size_t block_for(ByteView name) const noexcept;
    // Where slot `s` sits in the name order.
    Position position_of(Slot s) const noexcept;
    void order_insert(Slot s);
    void order_erase(Slot s);
    void order_set_state(Slot s, MemberState from, MemberState to);

    friend struct MemberTableTestAccess;

    NameHasher hasher_;
    std::vector<std::unique_ptr<Member[]>> chunks_;
    std::vector<std::uint8_t> flags_;
    std::vector<Slot> free_;
    std::vector<Slot> removed_;
    SlotIndex by_name_;
    // One place per address, however many members share it: the first
    // member indexed there, and the others linked to it by slot. Members
    // anyone can name at one address would otherwise share one probe run
    // that every insertion walks to its end.
    SlotIndex by_address_;
    std::vector<std::unique_ptr<AddressLinks[]>> address_links_;
    std::vector<Block> blocks_;
    std::vector<Reapable> reapable_;  // a min-heap by time
    std::size_t size_ = 0;
    std::uint64_t live_ = 0;
    std::uint64_t version_ = 0;
    ProbeOrder probe_order_;
    // The slots of the new names. A slot keeps its name until the probe
    // order is rebuilt (removed names wait in theirs), and the rebuild
    // takes everyone, so a slot here always means the name it was queued
    // for; a join storm queues one per member, and a name would cost a
    // heap block each.
    std::vector<Slot> newcomers_;
};

// Whether a gossip round may go to a member: live ones, and Dead ones for a
// while after their death.
bool is_gossip_target(const Member& m, Nanos now, Duration gossip_to_the_dead) noexcept;

}  // namespace corvane::core
