#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::core {

// An open-addressing hash index of small integer slots (linear probing,
// deletion by backward shift). It keeps no keys: the caller hashes a key,
// and tells apart the slots that collide by looking at what they hold, so
// the index costs four bytes a place.
class SlotIndex {
public:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    std::size_t size() const noexcept { return count_; }

    // The first slot on `hash`'s probe path that `match` accepts, or kEmpty.
    template <class Match>
    std::uint32_t find(std::uint64_t hash, Match&& match) const {
        if (places_.empty()) return kEmpty;
        for (std::size_t i = home(hash);; i = next(i)) {
            const std::uint32_t slot = places_[i];
            if (slot == kEmpty) return kEmpty;
            if (match(slot)) return slot;
        }
    }

    // Calls `each` with every slot on `hash`'s probe path: a superset of the
    // slots whose key hashes to `hash`.
    template <class Each>
    void for_each_on_path(std::uint64_t hash, Each&& each) const {
        if (places_.empty()) return;
        for (std::size_t i = home(hash); places_[i] != kEmpty; i = next(i)) each(places_[i]);
    }

    // `hash_of` gives the hash of any slot already in the index, for growing.
    template <class HashOf>
    void insert(std::uint64_t hash, std::uint32_t slot, HashOf&& hash_of) {
        if ((count_ + 1) * 4 > places_.size() * 3) grow(hash_of);
        std::size_t i = home(hash);
        while (places_[i] != kEmpty) i = next(i);
        places_[i] = slot;
        ++count_;
    }

    template <class HashOf>
    void erase(std::uint64_t hash, std::uint32_t slot, HashOf&& hash_of) {
        if (places_.empty()) return;
        std::size_t i = home(hash);
        while (places_[i] != slot) {
            if (places_[i] == kEmpty) return;
            i = next(i);
        }
        // Moves back each later entry of the run that may sit at or before
        // the freed place, so that no probe path is cut short.
        for (std::size_t j = next(i); places_[j] != kEmpty; j = next(j)) {
            const std::size_t want = home(hash_of(places_[j]));
            const bool movable = i <= j ? (want <= i || want > j) : (want <= i && want > j);
            if (movable) {
                places_[i] = places_[j];
                i = j;
            }
        }
        places_[i] = kEmpty;
        --count_;
    }

private:
    std::size_t home(std::uint64_t hash) const noexcept {
        return static_cast<std::size_t>(hash) & (places_.size() - 1);
    }
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & (places_.size() - 1); }

    template <class HashOf>
    void grow(HashOf&& hash_of) {
        std::vector<std::uint32_t> old(places_.empty() ? 16 : places_.size() * 2, kEmpty);
        old.swap(places_);
        for (const std::uint32_t slot : old) {
            if (slot == kEmpty) continue;
            std::size_t i = home(hash_of(slot));
            while (places_[i] != kEmpty) i = next(i);
            places_[i] = slot;
        }
    }

    std::vector<std::uint32_t> places_;
    std::size_t count_ = 0;
};

}  // namespace corvane::core
