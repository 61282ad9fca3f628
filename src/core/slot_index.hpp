// The hash index of slot numbers behind the member table's and the
// broadcast queue's lookups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::core {

// An open-addressing hash index of small integer slots (linear probing,
// deletion by backward shift). A probe walks the run of occupied places
// from its key's home place, so lookups stay short only while the hashes
// spread keys evenly: callers hash with a keyed hash (NameHasher) wherever
// keys come from outside. Beside each slot it keeps the low 32 bits of
// its key's hash, so a probe looks at the slot itself (often a cache miss
// in a large table) only when those bits match, and the index moves its
// entries without asking for their keys. The caller hashes a key and tells
// apart the slots that still match by looking at what they hold.
class SlotIndex {
public:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    SlotIndex() = default;
    SlotIndex(const SlotIndex&) = default;
    SlotIndex& operator=(const SlotIndex&) = default;
    // A moved-from index is empty.
    SlotIndex(SlotIndex&& o) noexcept : places_(std::move(o.places_)), count_(std::exchange(o.count_, 0)) {
        o.places_.clear();
    }
    SlotIndex& operator=(SlotIndex&& o) noexcept {
        places_ = std::move(o.places_);
        o.places_.clear();
        count_ = std::exchange(o.count_, 0);
        return *this;
    }

    std::size_t size() const noexcept { return count_; }

    // The first slot on `hash`'s probe path that `match` accepts, or kEmpty.
    template <class Match>
    std::uint32_t find(std::uint64_t hash, Match&& match) const {
        if (places_.empty()) return kEmpty;
        const auto low = static_cast<std::uint32_t>(hash);
        for (std::size_t i = home(low);; i = next(i)) {
            const Place p = places_[i];
            if (p.slot == kEmpty) return kEmpty;
            if (p.hash == low && match(p.slot)) return p.slot;
        }
    }

    // Calls `each` with every slot on `hash`'s probe path whose stored bits
    // match: a superset of the slots whose key hashes to `hash`.
    template <class Each>
    void for_each_on_path(std::uint64_t hash, Each&& each) const {
        if (places_.empty()) return;
        const auto low = static_cast<std::uint32_t>(hash);
        for (std::size_t i = home(low); places_[i].slot != kEmpty; i = next(i))
            if (places_[i].hash == low) each(places_[i].slot);
    }

    // Asks the processor to fetch the place where `hash`'s probe path
    // starts, ahead of a find: a hint only, the index is not read.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!places_.empty()) __builtin_prefetch(&places_[home(static_cast<std::uint32_t>(hash))]);
    }

    // The first slot on `hash`'s probe path whose stored bits match, which
    // is most often the key's own, or kEmpty; for prefetching what a later
    // find will look at.
    std::uint32_t first_candidate(std::uint64_t hash) const noexcept {
        return find(hash, [](std::uint32_t) { return true; });
    }

    // The farthest any entry sits from its home place: the longest probe a
    // lookup of a present key makes. A walk of the whole index, for checks.
    std::size_t longest_probe() const noexcept {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < places_.size(); ++i)
            if (places_[i].slot != kEmpty)
                longest = std::max(longest, (i - home(places_[i].hash)) & (places_.size() - 1));
        return longest;
    }

    void insert(std::uint64_t hash, std::uint32_t slot) {
        if ((count_ + 1) * 4 > places_.size() * 3) grow();
        place(Place{slot, static_cast<std::uint32_t>(hash)});
        ++count_;
    }

    // Puts `to` in the place of `from`, whose key hashes alike.
    void replace(std::uint64_t hash, std::uint32_t from, std::uint32_t to) noexcept {
        if (places_.empty()) return;
        for (std::size_t i = home(static_cast<std::uint32_t>(hash)); places_[i].slot != kEmpty; i = next(i))
            if (places_[i].slot == from) {
                places_[i].slot = to;
                return;
            }
    }

    void erase(std::uint64_t hash, std::uint32_t slot) {
        if (places_.empty()) return;
        std::size_t i = home(static_cast<std::uint32_t>(hash));
        while (places_[i].slot != slot) {
            if (places_[i].slot == kEmpty) return;
            i = next(i);
        }
        // Moves back each later entry of the run that may sit at or before
        // the freed place, so that no probe path is cut short.
        for (std::size_t j = next(i); places_[j].slot != kEmpty; j = next(j)) {
            const std::size_t want = home(places_[j].hash);
            const bool movable = i <= j ? (want <= i || want > j) : (want <= i && want > j);
            if (movable) {
                places_[i] = places_[j];
                i = j;
            }
        }
        places_[i] = Place{};
        --count_;
    }

private:
    struct Place {
        std::uint32_t slot = kEmpty;
        std::uint32_t hash = 0;
    };

    std::size_t home(std::uint32_t hash) const noexcept { return hash & (places_.size() - 1); }
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & (places_.size() - 1); }

    void place(Place p) {
        std::size_t i = home(p.hash);
        while (places_[i].slot != kEmpty) i = next(i);
        places_[i] = p;
    }

    void grow() {
        std::vector<Place> old(places_.empty() ? 16 : places_.size() * 2);
        old.swap(places_);
        for (const Place p : old)
            if (p.slot != kEmpty) place(p);
    }

    std::vector<Place> places_;
    std::size_t count_ = 0;
};

}  // namespace corvane::core
