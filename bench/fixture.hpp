#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "proto/bytes.hpp"
#include "proto/codec.hpp"
#include "proto/key.hpp"
#include "proto/message.hpp"

namespace corvane::bench {

inline constexpr std::size_t kDatagramLimit = 1400;
// What an encrypted datagram of exactly the limit leaves for the payload.
inline constexpr std::size_t kDatagramPayload = kDatagramLimit - proto::kSealedOverhead;

// Everything the benchmarks share, built once before any of them runs so that
// building it shows neither in their timings nor in their allocation counts.
struct Fixture {
    proto::PacketLimits limits;
    std::string label;
    proto::KeyBytes key{};
    std::optional<proto::Codec> codec;

    // Alive records and Suspects whose payload is exactly kDatagramPayload.
    std::vector<proto::Message> datagram_messages;
    proto::Bytes datagram_payload;  // their plaintext encoding
    proto::Bytes sealed_datagram;   // sealed once, for the open-only runs

    // One of every kind, with a PushPullState of several entries, so that
    // every decoding path is walked.
    std::vector<proto::Message> all_kinds_messages;
    proto::Bytes all_kinds_payload;

    // What the messages' views point into; a deque never moves its elements.
    std::deque<std::string> names;
    std::deque<proto::Bytes> metas;
    std::deque<std::vector<proto::PushPullEntry>> entry_lists;
};

// Built on first use; throws std::runtime_error when the library refuses
// something the benchmarks rely on.
const Fixture& fixture();

// A distinct nonce per counter value, laid out as the outbox lays it out
// (clock stamp first), so every sealed packet is a realistic one.
proto::Nonce nonce_for(std::uint64_t counter) noexcept;

}  // namespace corvane::bench
