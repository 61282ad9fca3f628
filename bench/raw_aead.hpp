#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixture.hpp"
#include "proto/bytes.hpp"

namespace corvane::bench {

// The bare XChaCha20-Poly1305 calls over the same byte counts as a sealed
// datagram, the yardstick the codec is measured against. The associated data
// is what the codec authenticates: the 32 header bytes, then the label.
class RawAead {
public:
    explicit RawAead(const Fixture& f) : key_(f.key), ad_len_(proto::kSealedHeaderSize + f.label.size()) {
        std::memcpy(ad_.data(), f.sealed_datagram.data(), proto::kSealedHeaderSize);
        std::memcpy(ad_.data() + proto::kSealedHeaderSize, f.label.data(), f.label.size());
    }

    // Encrypts `len` bytes of `plain` into `packet` after its header and
    // puts the tag after the ciphertext.
    void seal(std::uint8_t* packet, const std::uint8_t* plain, std::size_t len, const proto::Nonce& nonce) const {
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            packet + proto::kSealedHeaderSize, packet + proto::kSealedHeaderSize + len, nullptr, plain, len, ad_.data(),
            ad_len_, nullptr, nonce.data(), key_.data());
    }

    // Checks the tag, then decrypts in place; false when it does not
    // authenticate.
    bool open(std::uint8_t* packet, std::size_t len, const proto::Nonce& nonce) const {
        std::uint8_t* body = packet + proto::kSealedHeaderSize;
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(body, nullptr, body, len, body + len, ad_.data(),
                                                                   ad_len_, nonce.data(), key_.data()) == 0;
    }

private:
    proto::KeyBytes key_;
    std::array<std::uint8_t, proto::kSealedHeaderSize + proto::kMaxLabelBytes> ad_{};
    std::size_t ad_len_;
};

}  // namespace corvane::bench
