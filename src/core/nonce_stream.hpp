// The source of the random half of the nonces this node seals packets with.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvane::core {

// The random half of every sealed packet's nonce: the ChaCha20 keystream
// (64-bit block counter, 64-bit zero nonce) under a 32-byte seed, consumed
// without gaps, so no two nonces of one node repeat.
class NonceStream {
public:
    explicit NonceStream(std::span<const std::uint8_t, 32> seed) noexcept;
    ~NonceStream();
    NonceStream(const NonceStream&) = delete;
    NonceStream& operator=(const NonceStream&) = delete;

    void fill(std::span<std::uint8_t> out) noexcept;

private:
    void refill() noexcept;

    std::array<std::uint8_t, 32> key_;
    std::array<std::uint8_t, 64> block_{};
    std::uint64_t counter_ = 0;
    std::size_t position_ = 64;  // 64: nothing buffered
};

}  // namespace corvane::core
