#pragma once

// Field-by-field comparison of messages and the soundness checks every
// decoded message must pass, shared by the payload and codec fuzzers.

#include <cstdint>
#include <span>
#include <vector>

#include "proto/bytes.hpp"
#include "proto/message.hpp"

namespace corvane::fuzz {

bool records_equal(const proto::MemberRecord& a, const proto::MemberRecord& b);
// Compares both the fields and, for PushPullState, every entry (iterating
// copies, so the arguments are left as they are).
bool messages_equal(const proto::Message& a, const proto::Message& b);

// Traps unless `m` is something the decoder may produce: names of 1 to 64
// bytes of valid UTF-8, metadata within `meta_limit`, a sound version range,
// addresses without flow label or scope id, and every view inside `buffer`
// (decoding never copies).
void check_decoded(const proto::Message& m, proto::ByteView buffer, std::uint64_t meta_limit);
void check_decoded_record(const proto::MemberRecord& r, proto::ByteView buffer, std::uint64_t meta_limit);

// Traps unless encoding `m` alone and validating the result gives back one
// message with the same fields, encoded_len and bytes.
void check_reencoding(const proto::Message& m, const proto::PacketLimits& limits);

}  // namespace corvane::fuzz
