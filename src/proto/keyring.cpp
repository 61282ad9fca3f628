/*
 * Holds the installed keys, their ids and a decoy key derived from the front key. Every change to
 * the key list goes through refresh, which recomputes the ids and the decoy key from scratch.
 */
#include "keyring.hpp"

#include <algorithm>

#include "hash.hpp"

namespace corvane::proto {

namespace {

constexpr const char* kUnknownIdContext = "corvane 2026-12 decoy key for packets under unknown key ids";

Key derive_unknown_id_key(const Key& in_use) {
    KeyBytes derived;
    blake3_derive_key(kUnknownIdContext, in_use.bytes(), derived);
    Key key(derived);
    wipe(derived);
    return key;
}

}  // namespace

Keyring::Keyring(std::vector<Key> keys)
    : keys_(std::move(keys)), unknown_id_key_(derive_unknown_id_key(keys_.front())) {
    ids_.reserve(keys_.size());
    for (const Key& k : keys_) ids_.push_back(key_id(k));
}

void Keyring::refresh() {
    std::vector<KeyId> ids;
    ids.reserve(keys_.size());
    for (const Key& k : keys_) ids.push_back(key_id(k));
    ids_ = std::move(ids);
    // The old derived key is wiped as it is destroyed.
    unknown_id_key_ = derive_unknown_id_key(keys_.front());
}

std::optional<std::size_t> Keyring::find(const Key& key) const noexcept {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return i;
    return std::nullopt;
}

void Keyring::append(Key key) {
    keys_.push_back(std::move(key));
    refresh();
}

void Keyring::move_to_front(std::size_t index) {
    // Rotating the range from the start to index+1 puts the key at index first and keeps the
    // others in order: A B C with index 2 gives C A B.
    std::rotate(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(index),
                keys_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
    refresh();
}

void Keyring::remove_at(std::size_t index) {
    // Erasing destroys the key, which wipes it.
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
    refresh();
}

}  // namespace corvane::proto
