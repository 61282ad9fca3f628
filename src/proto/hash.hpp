#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bytes.hpp"
#include "key.hpp"

namespace corvane::proto {

// BLAKE3 in hash mode, 32-byte output.
std::array<std::uint8_t, 32> blake3_hash(ByteView input) noexcept;

// BLAKE3 in derive_key mode over key material; the hasher state, which
// holds the material, is wiped before returning.
void blake3_derive_key(const char* context, std::span<const std::uint8_t, kKeySize> material,
                       std::span<std::uint8_t, kKeySize> out) noexcept;

}  // namespace corvane::proto
