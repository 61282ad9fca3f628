#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "result.hpp"

namespace corvane::proto {

constexpr std::size_t kKeySize = 32;
using KeyBytes = std::array<std::uint8_t, kKeySize>;

// A 32-byte symmetric key in a heap block of its own, so that moving a key
// never copies its bytes; the block is zeroed before it is released. A key is
// never shown or logged.
class Key {
public:
    explicit Key(std::span<const std::uint8_t, kKeySize> bytes);
    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() = default;

    Key clone() const { return Key(bytes()); }
    std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return *block_; }
    bool operator==(const Key& other) const noexcept;

private:
    struct Wiper {
        void operator()(KeyBytes* block) const noexcept;
    };
    std::unique_ptr<KeyBytes, Wiper> block_;
};

// The first 4 bytes of the key's BLAKE3 hash, big-endian.
using KeyId = std::uint32_t;

KeyId key_id(const Key& key) noexcept;
// Exactly 8 lowercase hexadecimal digits, zero-padded.
std::string format_key_id(KeyId id);

// Zeroes a buffer with writes the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Zeroes every byte of the vector's capacity, then releases its storage.
void wipe_bytes(Bytes& bytes) noexcept;

struct IoError {
    std::string message;
};

// A new key from the operating system's secure random source.
Result<Key, IoError> random_key();

}  // namespace corvane::proto
