#pragma once

#include <cstdint>
#include <span>

namespace corvane::proto {

// Fills `out` from the operating system's secure random source; false when
// the source fails.
bool os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace corvane::proto
