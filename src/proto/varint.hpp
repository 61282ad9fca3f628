#pragma once

#include <cstdint>

#include "bytes.hpp"
#include "cursor.hpp"
#include "packet_error.hpp"
#include "result.hpp"

namespace corvane::proto {

// Unsigned LEB128 of a u32, always in its shortest form.
void write_varint(Bytes& out, std::uint32_t value);

// Accepts only minimal forms of at most five bytes that fit in 32 bits;
// every other form, and input that ends early, is MalformedVarint.
Result<std::uint32_t, PacketError> read_varint(Cursor& in) noexcept;

// Bytes write_varint takes for a value (1 to 5).
constexpr std::uint64_t varint_size(std::uint32_t value) noexcept {
    if (value < (1u << 7)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 21)) return 3;
    if (value < (1u << 28)) return 4;
    return 5;
}

// A varint length followed by the bytes; the length written is the low 32
// bits of the size.
void write_bytes(Bytes& out, ByteView bytes);

}  // namespace corvane::proto
