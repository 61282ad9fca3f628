#pragma once

#include <string_view>

namespace corvane::proto {

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace corvane::proto
