#include "key.hpp"

#include <sodium.h>

#include "hash.hpp"
#include "os_random.hpp"

namespace corvane::proto {

void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

void Key::Wiper::operator()(KeyBytes* block) const noexcept {
    wipe(*block);
    delete block;
}

Key::Key(std::span<const std::uint8_t, kKeySize> bytes) : block_(new KeyBytes) {
    std::copy(bytes.begin(), bytes.end(), block_->begin());
}

bool Key::operator==(const Key& other) const noexcept {
    return sodium_memcmp(block_->data(), other.block_->data(), kKeySize) == 0;
}

KeyId key_id(const Key& key) noexcept {
    auto digest = blake3_hash(key.bytes());
    const KeyId id = load_u32(digest.data());
    wipe(digest);
    return id;
}

std::string format_key_id(KeyId id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
    return out;
}

void wipe_bytes(Bytes& bytes) noexcept {
    // Growing to the capacity never reallocates, and makes every byte of the
    // storage part of the vector, so the whole block can be zeroed legally.
    bytes.resize(bytes.capacity());
    wipe(bytes);
    Bytes().swap(bytes);
}

Result<Key, IoError> random_key() {
    KeyBytes buf;
    if (!os_random(buf)) {
        wipe(buf);
        return err(IoError{"unexpected situation"});
    }
    Key key(buf);
    wipe(buf);
    return key;
}

}  // namespace corvane::proto
