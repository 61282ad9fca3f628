#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "proto/bytes.hpp"

namespace corvane::core {

// FNV-1a with a final mix, for the hash indexes over names and addresses:
// short keys, and an index stays correct whatever collides, only slower.
inline std::uint64_t hash_bytes(proto::ByteView b, std::uint64_t seed = 0) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (const std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
    // The low bits pick the slot: mix the high ones down.
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

struct BytesHash {
    std::size_t operator()(proto::ByteView b) const noexcept { return static_cast<std::size_t>(hash_bytes(b)); }
};

struct BytesEqual {
    bool operator()(proto::ByteView a, proto::ByteView b) const noexcept {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
};

}  // namespace corvane::core
