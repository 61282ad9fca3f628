// Names chosen to collide in an index hashed without a secret, as anyone
// could choose them: by counting until the hash falls where wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bytes.hpp"

namespace corvane::core::testing {

// The hash the member table and the broadcast queue indexed names with
// before it was keyed: FNV-1a with a final mix, the same for every node.
inline std::uint64_t unkeyed_hash(proto::ByteView b) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

// The first `count` names "<prefix><ten digits>", counting up from zero,
// whose unkeyed hash has its low `bits` bits zero: in an index of up to
// 2^bits places they all start their probes at the same place. With `bits`
// 0 every name qualifies, which gives ordinary names of the same shape.
//
// The hash of the prefix and the leading digits is kept from one name to
// the next, so a few billion candidates take seconds, not minutes.
inline std::vector<proto::Bytes> names_colliding_unkeyed(std::size_t count, unsigned bits,
                                                         std::string_view prefix = "member-") {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    constexpr int kInnerDigits = 3;
    constexpr std::uint64_t kInner = 1000;
    const std::uint64_t mask = bits == 0 ? 0 : (~std::uint64_t{0} >> (64 - bits));
    std::vector<proto::Bytes> names;
    names.reserve(count);
    std::string outer(prefix);
    for (std::uint64_t high = 0; names.size() < count; ++high) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%07llu", static_cast<unsigned long long>(high));
        outer.resize(prefix.size());
        outer += digits;
        std::uint64_t start = 0xcbf29ce484222325ULL;
        for (const char c : outer) start = (start ^ static_cast<std::uint8_t>(c)) * kPrime;
        for (std::uint64_t low = 0; low < kInner && names.size() < count; ++low) {
            const char tail[kInnerDigits] = {static_cast<char>('0' + low / 100), static_cast<char>('0' + low / 10 % 10),
                                             static_cast<char>('0' + low % 10)};
            std::uint64_t h = start;
            for (const char c : tail) h = (h ^ static_cast<std::uint8_t>(c)) * kPrime;
            h ^= h >> 32;
            h *= 0xd6e8feb86659fd93ULL;
            h ^= h >> 32;
            if ((h & mask) != 0) continue;
            proto::Bytes name(outer.begin(), outer.end());
            name.insert(name.end(), tail, tail + kInnerDigits);
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace corvane::core::testing
