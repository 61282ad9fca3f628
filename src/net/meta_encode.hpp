#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proto/bytes.hpp"
#include "proto/result.hpp"

namespace corvane::net {

// One metadata tag as the user gave it.
using MetaPair = std::pair<std::string, std::string>;

// Why a list of tags cannot become a member's metadata.
enum class MetaFault : std::uint8_t { EmptyKey, RepeatedKey, TooLarge };

// The reason shown for an empty or repeated key; TooLarge has a text per
// caller (a settings error, or the node's own error).
std::string_view meta_key_reason(MetaFault fault) noexcept;

// The tags in their order as metadata bytes. The first pair at fault
// decides: an empty key, a key equal to an earlier one, or an encoding that
// grows beyond `limit` bytes (exactly `limit` is fine).
Result<proto::Bytes, MetaFault> encode_meta(std::span<const MetaPair> pairs, std::uint64_t limit);

}  // namespace corvane::net
