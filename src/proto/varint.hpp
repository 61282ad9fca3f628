#pragma once

#include <cstdint>

#include "bytes.hpp"
#include "cursor.hpp"
#include "packet_error.hpp"
#include "result.hpp"

namespace corvane::proto {

// Unsigned LEB128 of a u32, always in its shortest form.
void write_varint(Bytes& out, std::uint32_t value);

// A varint read from the front of some bytes: its value and how many bytes
// it took, 0 when they do not start with a valid form.
struct VarintRead {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
};

// take_varint's slow path, for forms of two bytes or more. It takes a view
// rather than the cursor, so that callers can keep their cursor in registers.
VarintRead read_long_varint(ByteView bytes) noexcept;

// Accepts only minimal forms of at most five bytes that fit in 32 bits, and
// consumes them; false, consuming nothing, for every other form and for input
// that ends early. Lengths and counts are nearly always below 128, so their
// single byte is read here, inline.
inline bool take_varint(Cursor& in, std::uint32_t& value) noexcept {
    if (!in.empty() && in.peek() < 0x80) {
        value = in.take_u8();
        return true;
    }
    const VarintRead read = read_long_varint(in.rest());
    if (read.size == 0) return false;
    in.take(read.size);
    value = read.value;
    return true;
}

// take_varint with its failure as MalformedVarint.
inline Result<std::uint32_t, PacketError> read_varint(Cursor& in) noexcept {
    std::uint32_t value;
    if (take_varint(in, value)) return value;
    return err(PacketError(PacketErrorKind::MalformedVarint));
}

// Bytes write_varint takes for a value (1 to 5).
constexpr std::uint64_t varint_size(std::uint32_t value) noexcept {
    if (value < (1u << 7)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 21)) return 3;
    if (value < (1u << 28)) return 4;
    return 5;
}

// Writes the shortest form at `out`, which has room for varint_size(value)
// bytes; returns the end of what it wrote.
inline std::uint8_t* store_varint(std::uint8_t* out, std::uint32_t value) noexcept {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// A varint length followed by the bytes; the length written is the low 32
// bits of the size.
void write_bytes(Bytes& out, ByteView bytes);

}  // namespace corvane::proto
