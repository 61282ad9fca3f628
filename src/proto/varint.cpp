/*
 * Writes and reads the u32 LEB128 varints declared in varint.hpp. The reader rejects forms that
 * are too long, overflow 32 bits, or are not minimal.
 */
#include "varint.hpp"

namespace corvane::proto {

void write_varint(Bytes& out, std::uint32_t value) {
    std::uint8_t buf[5];
    // Five bytes are the most a u32 needs. store_varint returns the end of what it wrote.
    out.insert(out.end(), buf, store_varint(buf, value));
}

VarintRead read_long_varint(ByteView b) noexcept {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 5; ++i) {
        if (i >= b.size()) break;
        const std::uint8_t byte = b[i];
        const bool more = (byte & 0x80) != 0;
        // The fifth byte carries bits 28 to 31, so it must end the form and hold at most 0x0F.
        if (i == 4 && (more || byte > 0x0F)) break;
        value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if (!more) {
            // A multi-byte form ending in zero has a shorter form.
            if (i > 0 && byte == 0) break;
            return {value, i + 1};
        }
    }
    // Size 0 covers both input that ends early and every rejected form.
    return {};
}

void write_bytes(Bytes& out, ByteView bytes) {
    write_varint(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace corvane::proto
