#pragma once

// Small, deliberately naive models of the formats, written apart from the
// library so that a fuzzer can compare the two instead of trusting either.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/bytes.hpp"
#include "proto/key_text.hpp"
#include "proto/packet_error.hpp"

namespace corvane::fuzz::reference {

// Strict RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool utf8_valid(proto::ByteView bytes) noexcept;

// Minimal-form unsigned LEB128 of a u32; advances `pos` on success only.
std::optional<std::uint32_t> read_varint(proto::ByteView bytes, std::size_t& pos) noexcept;

// The payload the encoder would write for the known-type messages of
// `payload` (unknown types left out, every field in its shortest form), or
// the first fault, as validation must find it.
std::variant<proto::Bytes, proto::PacketErrorKind> canonical_payload(proto::ByteView payload, std::uint64_t meta_limit);

// Whether `bytes` is a well-formed list of metadata tags.
bool meta_tags_valid(proto::ByteView bytes);

using KeyBytes = std::array<std::uint8_t, 32>;
// `text` must be valid UTF-8.
std::variant<KeyBytes, proto::KeyTextError> parse_key_text(std::string_view text);
std::string encode_key_text(const KeyBytes& key);

}  // namespace corvane::fuzz::reference
