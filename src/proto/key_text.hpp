#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "key.hpp"
#include "result.hpp"

namespace corvane::proto {

// The base64 text of one key: 44 characters with "=" padding, in a fixed
// buffer that is wiped when the text is destroyed.
class KeyText {
public:
    static constexpr std::size_t kLength = 44;

    KeyText() noexcept = default;
    // Moving copies the characters and wipes the source.
    KeyText(KeyText&& other) noexcept;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    ~KeyText();

    std::string_view view() const noexcept { return {chars_.data(), kLength}; }

private:
    friend KeyText encode_key_text(const Key& key) noexcept;
    std::array<char, kLength> chars_{};
};

enum class KeyTextError : std::uint8_t { BadText, WrongLength };

// Accepts standard base64 of exactly 32 bytes, with surrounding Unicode
// white space and with zero to two "=" of padding.
Result<Key, KeyTextError> parse_key_text(std::string_view text);

KeyText encode_key_text(const Key& key) noexcept;

}  // namespace corvane::proto
