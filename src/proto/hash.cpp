/*
 * Computes BLAKE3 hashes and derived keys, each with a hasher whose state is zeroed when it goes
 * out of scope, so the fed bytes do not stay in stack memory after the call.
 */
#include "hash.hpp"

#include <blake3.h>
#include <sodium.h>

namespace corvane::proto {

namespace {

// The hasher keeps the bytes it was fed (the key material) in its state.
struct WipedHasher {
    blake3_hasher state;
    // Runs on every return path, after finalize has written the output.
    ~WipedHasher() { sodium_memzero(&state, sizeof state); }
};

}  // namespace

std::array<std::uint8_t, 32> blake3_hash(ByteView input) noexcept {
    WipedHasher h;
    blake3_hasher_init(&h.state);
    blake3_hasher_update(&h.state, input.data(), input.size());
    std::array<std::uint8_t, 32> out;
    blake3_hasher_finalize(&h.state, out.data(), out.size());
    return out;
}

void blake3_derive_key(const char* context, std::span<const std::uint8_t, kKeySize> material,
                       std::span<std::uint8_t, kKeySize> out) noexcept {
    WipedHasher h;
    blake3_hasher_init_derive_key(&h.state, context);
    blake3_hasher_update(&h.state, material.data(), material.size());
    blake3_hasher_finalize(&h.state, out.data(), out.size());
}

}  // namespace corvane::proto
