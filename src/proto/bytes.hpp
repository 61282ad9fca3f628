/*
 * Byte buffers and views, text-to-byte views, big-endian integer writing and reading, and a fast
 * ASCII check. The put functions append to a growing buffer, while the load and store functions
 * work on raw pointers that must have enough bytes behind them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(ByteView b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline bool bytes_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Big-endian order: put_u16(0x1234) appends 0x12 then 0x34, and put_u32 and put_u64 follow the
// same order.
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads p[0] and p[1], so the caller must guarantee both exist; the wider loads likewise need four
// and eight bytes.
inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load_u32(p)} << 32) | load_u32(p + 4);
}

// Overwrites four bytes in place instead of appending, for fields in a buffer that is already
// sized.
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// True when no byte has its high bit set. Names and metadata are nearly
// always ASCII, so this is the check that decoding pays for; it reads words
// rather than bytes, the last word overlapping the one before.
inline bool is_ascii(ByteView bytes) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    const auto word = [](const std::uint8_t* at) noexcept {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        return w;
    };
    // The four fixed words cover the first and last 16 bytes, and the loop covers the 16-byte
    // blocks between them; overlap only re-reads bytes. For n = 40: 0-15 and 24-39, then i = 16
    // reads 16-31, and i = 32 stops because 48 is not below 40.
    if (n >= 16) {
        std::uint64_t seen = word(p) | word(p + 8) | word(p + n - 16) | word(p + n - 8);
        for (std::size_t i = 16; i + 16 < n; i += 16) seen |= word(p + i) | word(p + i + 8);
        return (seen & kHigh) == 0;
    }
    if (n >= 8) return ((word(p) | word(p + n - 8)) & kHigh) == 0;
    // For 4 to 7 bytes, two overlapping 32-bit reads are tested against the low half of the mask.
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return ((head | tail) & static_cast<std::uint32_t>(kHigh)) == 0;
    }
    // Under 4 bytes the check goes byte by byte; an empty view counts as ASCII.
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) seen |= p[i];
    return seen < 0x80;
}

// RFC 3629 UTF-8: no surrogates, no overlong forms, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes) noexcept;

}  // namespace corvane::proto
