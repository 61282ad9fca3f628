#include "varint.hpp"

namespace corvane::proto {

void write_varint(Bytes& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

Result<std::uint32_t, PacketError> read_varint(Cursor& in) noexcept {
    const ByteView b = in.rest();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        if (i >= b.size()) break;
        const std::uint8_t byte = b[i];
        const bool more = (byte & 0x80) != 0;
        if (i == 4 && (more || byte > 0x0F)) break;
        value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if (!more) {
            // A multi-byte form ending in zero has a shorter form.
            if (i > 0 && byte == 0) break;
            in.take(i + 1);
            return value;
        }
    }
    return err(PacketError(PacketErrorKind::MalformedVarint));
}

void write_bytes(Bytes& out, ByteView bytes) {
    write_varint(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace corvane::proto
