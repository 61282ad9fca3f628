// The ChaCha20 keystream behind the packet nonces, drawn without gaps.
#include "core/nonce_stream.hpp"

#include <sodium.h>

#include <algorithm>

namespace corvane::core {

// The key is the 32-byte seed as given; with the counter at 0 and the position at 64, the first
// fill draws keystream block 0.
NonceStream::NonceStream(std::span<const std::uint8_t, 32> seed) noexcept {
    std::copy(seed.begin(), seed.end(), key_.begin());
}

// sodium_memzero wipes the key and any unused keystream still buffered, so neither stays in the
// freed memory.
NonceStream::~NonceStream() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), block_.size());
}

void NonceStream::refill() noexcept {
    static constexpr std::array<std::uint8_t, 8> kZeroNonce{};
    static constexpr std::array<std::uint8_t, 64> kZeros{};
    // XOR over 64 zero bytes leaves the plain keystream block at index counter_; the nonce stays
    // zero, so only the counter tells blocks apart.
    crypto_stream_chacha20_xor_ic(block_.data(), kZeros.data(), kZeros.size(), kZeroNonce.data(), counter_,
                                  key_.data());
    ++counter_;
    position_ = 0;
}

void NonceStream::fill(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // A new block is made only when the buffered one is used up, so successive fills take
        // consecutive bytes: four 16-byte fills use block 0, the fifth starts block 1.
        if (position_ == block_.size()) refill();
        const std::size_t n = std::min(out.size() - done, block_.size() - position_);
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(position_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        position_ += n;
        done += n;
    }
}

}  // namespace corvane::core
