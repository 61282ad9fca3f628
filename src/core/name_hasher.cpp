// The keyed hash of the core's indexes, through libsodium's SipHash-2-4.
#include "core/name_hasher.hpp"

#include <sodium.h>

#include <cstring>

namespace corvane::core {

static_assert(NameHasher::kKeyBytes == crypto_shorthash_siphash24_KEYBYTES);
static_assert(crypto_shorthash_siphash24_BYTES == sizeof(std::uint64_t));
static_assert(NameHasher::kKeyBytes >= crypto_kdf_BYTES_MIN);

NameHasher NameHasher::derived_from(std::span<const std::uint8_t, 32> seed) noexcept {
    static_assert(crypto_kdf_KEYBYTES == 32);
    // Eight bytes that set this key apart from any other drawn from the
    // same seed.
    static constexpr char kContext[crypto_kdf_CONTEXTBYTES] = {'n', 'a', 'm', 'e', 'i', 'd', 'x', '1'};
    Key key;
    crypto_kdf_derive_from_key(key.data(), key.size(), 1, kContext, seed.data());
    NameHasher hasher(key);
    sodium_memzero(key.data(), key.size());
    return hasher;
}

std::uint64_t NameHasher::operator()(proto::ByteView bytes) const noexcept {
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, bytes.data(), bytes.size(), key_.data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

}  // namespace corvane::core
