/*
 * Decides whether a byte span is well-formed UTF-8 by walking it one encoded sequence at a time:
 * the lead byte fixes how many continuation bytes follow and the smallest code point that length
 * may carry, and the decoded value is then range-checked.
 */
#include "reference.hpp"

namespace corvane::fuzz::reference {

bool utf8_valid(proto::ByteView bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint32_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        if (bytes.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint32_t b = bytes[i + k];
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and
        // UTF-16 surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace corvane::fuzz::reference
