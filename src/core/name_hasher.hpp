// The hash behind the core's indexes of names and addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/bytes.hpp"

namespace corvane::core {

// Keyed SipHash-2-4 of a byte string, for the hash indexes of the member
// table and the broadcast queue. Any sender can name members, and gossip
// carries the names to every node; with an unkeyed hash, names chosen to
// collide would pile up on one probe run in every node's indexes and make
// each lookup walk all of them. Keyed with a secret of the node's own, the
// places names land are as good as random to anyone outside.
//
// The member table and the broadcast queue share one hasher, so that a
// name's hash, taken once, serves as a lookup hint in both. No order the
// core keeps depends on it: only where entries sit in the indexes.
class NameHasher {
public:
    static constexpr std::size_t kKeyBytes = 16;
    using Key = std::array<std::uint8_t, kKeyBytes>;

    explicit NameHasher(const Key& key) noexcept : key_(key) {}

    // A key of its own drawn from 32 bytes of the node's random source by a
    // key derivation function with a context of its own, so that what this
    // key shows of itself (the order of a table) tells nothing of the seed.
    static NameHasher derived_from(std::span<const std::uint8_t, 32> seed) noexcept;

    std::uint64_t operator()(proto::ByteView bytes) const noexcept;

    // Equal hashers hash every byte string alike.
    friend bool operator==(const NameHasher&, const NameHasher&) noexcept = default;

private:
    Key key_;
};

}  // namespace corvane::core
