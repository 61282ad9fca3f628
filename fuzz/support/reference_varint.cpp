#include "reference.hpp"

namespace corvane::fuzz::reference {

std::optional<std::uint32_t> read_varint(proto::ByteView bytes, std::size_t& pos) noexcept {
    std::uint64_t value = 0;
    for (std::size_t n = 0; n < 5; ++n) {
        if (pos + n >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[pos + n];
        value |= std::uint64_t{b & 0x7Fu} << (7 * n);
        if ((b & 0x80) == 0) {
            // A last byte of zero after a continuation would be a longer
            // spelling of a shorter form.
            if (n > 0 && b == 0) return std::nullopt;
            if (value > 0xFFFFFFFFu) return std::nullopt;
            pos += n + 1;
            return static_cast<std::uint32_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace corvane::fuzz::reference
