#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"

namespace corvane::proto {

// A view of bytes that readers advance as they consume them.
class Cursor {
public:
    constexpr Cursor() noexcept = default;
    constexpr explicit Cursor(ByteView bytes) noexcept : rest_(bytes) {}

    std::size_t remaining() const noexcept { return rest_.size(); }
    bool empty() const noexcept { return rest_.empty(); }
    ByteView rest() const noexcept { return rest_; }

    // Callers check remaining() first; these never read past the end.
    std::uint8_t take_u8() noexcept {
        std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint16_t take_u16() noexcept {
        std::uint16_t v = load_u16(rest_.data());
        rest_ = rest_.subspan(2);
        return v;
    }
    std::uint32_t take_u32() noexcept {
        std::uint32_t v = load_u32(rest_.data());
        rest_ = rest_.subspan(4);
        return v;
    }
    std::uint64_t take_u64() noexcept {
        std::uint64_t v = load_u64(rest_.data());
        rest_ = rest_.subspan(8);
        return v;
    }
    ByteView take(std::size_t n) noexcept {
        ByteView v = rest_.first(n);
        rest_ = rest_.subspan(n);
        return v;
    }

private:
    ByteView rest_;
};

}  // namespace corvane::proto
