// Keys for tests: fixed bytes, so every run seals and opens alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/key.hpp"

namespace corvane::test_keys {

// A key whose every byte is `fill`.
inline proto::Key filled_key(std::uint8_t fill) {
    proto::KeyBytes bytes{};
    bytes.fill(fill);
    return proto::Key(bytes);
}

// A key whose bytes count up from `first`.
inline proto::Key counting_key(std::uint8_t first) {
    proto::KeyBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return proto::Key(bytes);
}

}  // namespace corvane::test_keys
