/*
 * Converts keys to and from standard base64 text. Parsing trims white space and strips the "="
 * padding, then decodes six bits per character into a scratch buffer that is wiped however the
 * parse ends. Encoding writes 44 characters into a KeyText, whose buffer is wiped on move and on
 * destruction.
 */
#include "key_text.hpp"

#include <cstdint>

#include "white_space.hpp"

namespace corvane::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Zeroes a partly decoded key unless it was handed over.
struct ScratchKey {
    KeyBytes bytes{};
    ~ScratchKey() { wipe(bytes); }
};

}  // namespace

KeyText::KeyText(KeyText&& other) noexcept : chars_(other.chars_) {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(other.chars_.data()), other.chars_.size()));
}

KeyText::~KeyText() { wipe(std::span(reinterpret_cast<std::uint8_t*>(chars_.data()), chars_.size())); }

Result<Key, KeyTextError> parse_key_text(std::string_view text) {
    // Only valid UTF-8 reaches here from the callers; guard the trimming
    // anyway so that malformed input can only ever be BadText.
    if (!is_valid_utf8(as_bytes(text))) return err(KeyTextError::BadText);
    std::string_view body = trim_white_space(text);
    std::size_t padding = 0;
    while (!body.empty() && body.back() == '=') {
        body.remove_suffix(1);
        ++padding;
    }
    if (padding > 2) return err(KeyTextError::BadText);

    ScratchKey key;
    std::size_t produced = 0;
    std::uint32_t pending = 0;
    int pending_bits = 0;
    for (char ch : body) {
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0) return err(KeyTextError::BadText);
        // Across characters, pending_bits cycles through 6, 4, 2 and 0, so pending holds at most
        // 12 bits before a byte is taken from its top.
        pending = (pending << 6) | static_cast<std::uint32_t>(v);
        pending_bits += 6;
        if (pending_bits >= 8) {
            pending_bits -= 8;
            // A 33rd byte means there is more text than a key holds.
            if (produced == kKeySize) return err(KeyTextError::WrongLength);
            key.bytes[produced++] = static_cast<std::uint8_t>(pending >> pending_bits);
            pending &= (1u << pending_bits) - 1;
        }
    }
    const bool leftover_set = pending != 0;
    // A key takes exactly 43 characters: 258 bits give 32 bytes with 2 spare bits, which must be
    // zero. With 44 characters the parse reaches a 33rd byte above, and 42 clean characters give
    // 31 bytes.
    if (produced == kKeySize && !leftover_set && pending_bits < 6) return Key(key.bytes);
    if (pending_bits < 6 && !leftover_set) return err(KeyTextError::WrongLength);
    // Nonzero spare bits, or a lone character that left no full byte (pending_bits 6), make the
    // text malformed.
    return err(KeyTextError::BadText);
}

KeyText encode_key_text(const Key& key) noexcept {
    KeyText text;
    const auto b = key.bytes();
    std::size_t o = 0;
    // Ten whole 3-byte groups turn bytes 0 to 29 into 40 characters.
    for (std::size_t i = 0; i + 3 <= kKeySize; i += 3) {
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
        text.chars_[o++] = kAlphabet[(n >> 18) & 63];
        text.chars_[o++] = kAlphabet[(n >> 12) & 63];
        text.chars_[o++] = kAlphabet[(n >> 6) & 63];
        text.chars_[o++] = kAlphabet[n & 63];
    }
    // The last two bytes give 16 bits, zero-filled to 18 and written as three characters and one
    // "=".
    const std::uint32_t n = (std::uint32_t{b[30]} << 16) | (std::uint32_t{b[31]} << 8);
    text.chars_[o++] = kAlphabet[(n >> 18) & 63];
    text.chars_[o++] = kAlphabet[(n >> 12) & 63];
    text.chars_[o++] = kAlphabet[(n >> 6) & 63];
    text.chars_[o++] = '=';
    return text;
}

}  // namespace corvane::proto
