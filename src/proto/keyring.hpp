#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "key.hpp"

namespace corvane::proto {

// The keys of an encrypted node: the first seals every outgoing packet, all
// of them open incoming ones.
class Keyring {
public:
    // `keys` must not be empty; the settings refuse an empty key list.
    explicit Keyring(std::vector<Key> keys);

    std::span<const Key> keys() const noexcept { return keys_; }
    std::span<const KeyId> ids() const noexcept { return ids_; }
    const Key& in_use() const noexcept { return keys_.front(); }
    KeyId in_use_id() const noexcept { return ids_.front(); }
    // Derived from the key in use; only for the decoy decryption of a packet
    // whose key id is not installed, so that such a packet costs as much as
    // one under a wrong key.
    const Key& unknown_id_key() const noexcept { return unknown_id_key_; }

    // Index of the first installed key equal to `key`.
    std::optional<std::size_t> find(const Key& key) const noexcept;

    void append(Key key);
    void move_to_front(std::size_t index);
    void remove_at(std::size_t index);

private:
    void refresh();

    std::vector<Key> keys_;
    std::vector<KeyId> ids_;
    Key unknown_id_key_;
};

enum class KeyringOpError : std::uint8_t { NotEncrypted, NotInstalled, InUse, LastKey };

}  // namespace corvane::proto
