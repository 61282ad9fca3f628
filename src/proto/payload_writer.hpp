#pragma once

#include <cstdint>
#include <span>

#include "message.hpp"

namespace corvane::proto {

// Writes a whole payload at `out`, which has room for exactly
// payload_size(messages) bytes, and returns the end of what it wrote. The
// codec seals in place with it once it has sized and checked the packet.
std::uint8_t* write_payload(std::uint8_t* out, std::span<const Message> messages) noexcept;

}  // namespace corvane::proto
