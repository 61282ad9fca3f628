/*
 * Trims Unicode White_Space from both ends of UTF-8 text by decoding one code point at a time from
 * the front and from the back. It returns a view into the same text.
 */
#include "white_space.hpp"

namespace corvane::proto {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p`; the text is valid UTF-8.
char32_t decode_code_point(const unsigned char* p, std::size_t len) noexcept {
    if (len == 1) return p[0];
    // The lead keeps 7 - len payload bits. For E2 80 A8: 0xE2 & 0x0F = 2, then (2 << 6) | 0 =
    // 0x80, then (0x80 << 6) | 0x28 = 0x2028.
    char32_t c = p[0] & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    auto bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const std::size_t len = sequence_length(bytes[begin]);
        // A sequence that would run past the end stops the trim instead of being read beyond the
        // text.
        if (begin + len > end || !is_white_space(decode_code_point(bytes + begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
        const std::size_t len = end - start;
        // If the lead's length disagrees with the bytes walked back over, the tail is not one
        // whole sequence and trimming stops.
        if (len != sequence_length(bytes[start]) || !is_white_space(decode_code_point(bytes + start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace corvane::proto
