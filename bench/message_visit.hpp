#pragma once

#include <cstdint>

#include "proto/message.hpp"

namespace corvane::bench {

// Reads every field of a decoded message, walking a PushPullState's entries,
// the way a receiver acting on it would; the sum keeps the compiler from
// dropping any of the reads. `seen` counts the message and its entries.
std::uint64_t visit_message(proto::Message& message, std::uint64_t& seen) noexcept;

// Validates a payload and iterates it whole. Returns the number of messages
// and entries seen, or 0 when validation fails.
std::uint64_t decode_all(proto::ByteView payload, const proto::PacketLimits& limits, std::uint64_t& checksum) noexcept;

// Iterates a payload that was already validated (what Codec::open yields).
std::uint64_t iterate_all(proto::ValidatedPayload& payload, std::uint64_t& checksum) noexcept;

}  // namespace corvane::bench
