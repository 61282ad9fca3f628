/*
 * Checks whether a byte view is well-formed UTF-8 and returns false at the first bad sequence.
 * Runs of eight ASCII bytes are skipped in bulk, and each multi-byte sequence is checked from its
 * lead byte.
 */
#include "bytes.hpp"

namespace corvane::proto {

bool is_valid_utf8(ByteView s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Skips ASCII runs a word at a time.
        while (n - i >= 8 && is_ascii(s.subspan(i, 8))) i += 8;
        if (i == n) break;
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        // Leads C0 and C1 could only encode overlong two-byte forms, so two-byte leads start at
        // C2.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3, lo = 0xA0;  // no overlong forms
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3, hi = 0x9F;  // no surrogates
        } else if (b == 0xF0) {
            len = 4, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4, hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Bytes 80 to C1 and F5 to FF never start a sequence.
            return false;
        }
        // A sequence cut short by the end of the input is rejected, not read past.
        if (n - i < len) return false;
        // Only the second byte has lead-dependent bounds. The rest just need the 10xxxxxx pattern.
        // For example, E0 A0 80 passes and E0 9F BF fails.
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace corvane::proto
