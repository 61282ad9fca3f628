/*
 * Models base64 key text for 32-byte keys. parse_key_text trims white space code points from both
 * ends and strips up to two trailing '=' signs. It then decodes the standard alphabet into exactly
 * 32 bytes, or reports BadText or WrongLength. encode_key_text writes the 44-character padded
 * form. code_points decodes UTF-8 into values paired with their byte offsets, so that trim can cut
 * the original text at code point boundaries.
 */
#include <vector>

#include "reference.hpp"

namespace corvane::fuzz::reference {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

struct CodePoint {
    std::uint32_t value;
    std::size_t offset;
    std::size_t size;
};

// Assumes valid UTF-8.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // The lead byte sets the sequence length, and each continuation byte adds its low six
        // bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = size == 1 ? lead : size == 2 ? (lead & 0x1Fu) : size == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
        for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
        out.push_back({cp, i, size});
        i += size;
    }
    return out;
}

std::string_view trim(std::string_view text) {
    const std::vector<CodePoint> cps = code_points(text);
    std::size_t first = 0;
    std::size_t last = cps.size();
    while (first < last && is_white_space(cps[first].value)) ++first;
    while (last > first && is_white_space(cps[last - 1].value)) --last;
    // Empty text, or text made only of white space, trims to an empty view.
    if (first == last) return {};
    const std::size_t begin = cps[first].offset;
    const std::size_t end = cps[last - 1].offset + cps[last - 1].size;
    return text.substr(begin, end - begin);
}

}  // namespace

std::variant<KeyBytes, proto::KeyTextError> parse_key_text(std::string_view text) {
    using proto::KeyTextError;
    std::string_view t = trim(text);
    std::size_t pads = 0;
    while (!t.empty() && t.back() == '=') {
        t.remove_suffix(1);
        ++pads;
    }
    // Any count of 0 to 2 pads is accepted, whatever the length of the text.
    if (pads > 2) return KeyTextError::BadText;

    KeyBytes key{};
    std::size_t produced = 0;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (char c : t) {
        const std::size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) return KeyTextError::BadText;
        // Masking to 16 bits keeps the unconsumed bits plus the six new ones. Since bits is at
        // most 6 before a character, it is at most 12 after.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // A 33rd byte, such as the 44th character of unpadded text, gives WrongLength.
            if (produced == key.size()) return KeyTextError::WrongLength;
            key[produced++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    const bool leftover_zero = (acc & ((1u << bits) - 1)) == 0;
    // 43 characters make 258 bits: 32 bytes with 2 leftover bits, which must be zero for the key
    // to be accepted.
    if (produced == key.size() && leftover_zero && bits < 6) return key;
    if (bits < 6 && leftover_zero) return KeyTextError::WrongLength;
    // A lone trailing character (bits of 6 or more) or nonzero leftover bits gives BadText.
    return KeyTextError::BadText;
}

std::string encode_key_text(const KeyBytes& key) {
    std::string out;
    std::size_t i = 0;
    // Ten full 3-byte groups produce 40 characters, six bits at a time from the high end.
    for (; i + 3 <= key.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8) | key[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
    }
    // 32 = 10 * 3 + 2: two bytes remain, written as three characters and one pad.
    const std::uint32_t n = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(kAlphabet[(n >> 6) & 0x3F]);
    out.push_back('=');
    return out;
}

}  // namespace corvane::fuzz::reference
