#pragma once

#include <cstdint>

#include "proto/bytes.hpp"

namespace corvane::sim {

// FNV-1a over everything a run delivers and every output it produces: two
// runs with the same hash delivered the same bytes to the same nodes at the
// same times, and saw the same events.
class TraceHash {
public:
    // An unkept hash takes nothing in and stays at its starting value.
    explicit TraceHash(bool kept = true) noexcept : kept_(kept) {}

    void add(proto::ByteView bytes) noexcept {
        if (!kept_) return;
        for (const std::uint8_t b : bytes) {
            hash_ ^= b;
            hash_ *= kPrime;
        }
    }

    void add_u64(std::uint64_t v) noexcept {
        if (!kept_) return;
        for (int shift = 56; shift >= 0; shift -= 8) {
            hash_ ^= static_cast<std::uint8_t>(v >> shift);
            hash_ *= kPrime;
        }
    }

    std::uint64_t value() const noexcept { return hash_; }

private:
    static constexpr std::uint64_t kPrime = 0x100000001B3ULL;
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
    bool kept_;
};

}  // namespace corvane::sim
