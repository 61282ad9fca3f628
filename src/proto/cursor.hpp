#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"

namespace corvane::proto {

// A view of bytes that readers advance as they consume them. Held as two
// pointers, so that taking bytes is one addition: decoding takes a field at a
// time.
class Cursor {
public:
    constexpr Cursor() noexcept = default;
    constexpr explicit Cursor(ByteView bytes) noexcept : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - at_); }
    bool empty() const noexcept { return at_ == end_; }
    ByteView rest() const noexcept { return {at_, remaining()}; }
    // The next byte; callers check empty() first.
    std::uint8_t peek() const noexcept { return *at_; }

    // Callers check remaining() first; these never read past the end.
    std::uint8_t take_u8() noexcept { return *at_++; }
    std::uint16_t take_u16() noexcept {
        const std::uint16_t v = load_u16(at_);
        at_ += 2;
        return v;
    }
    std::uint32_t take_u32() noexcept {
        const std::uint32_t v = load_u32(at_);
        at_ += 4;
        return v;
    }
    std::uint64_t take_u64() noexcept {
        const std::uint64_t v = load_u64(at_);
        at_ += 8;
        return v;
    }
    ByteView take(std::size_t n) noexcept {
        const ByteView v(at_, n);
        at_ += n;
        return v;
    }

private:
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

}  // namespace corvane::proto
