#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "cursor.hpp"
#include "packet_error.hpp"
#include "result.hpp"

namespace corvane::proto {

// Encoded member metadata: unique UTF-8 keys of at least one byte, each with
// a UTF-8 value, in the order the writer put them.
class MetaTags {
public:
    using Pair = std::pair<std::string_view, std::string_view>;

    static Result<MetaTags, PacketError> validate(ByteView bytes);

    ByteView bytes() const noexcept { return bytes_; }
    // The next pair, or nothing at the end.
    std::optional<Pair> next() noexcept;

private:
    explicit MetaTags(ByteView bytes) noexcept : bytes_(bytes), cursor_(bytes) {}
    ByteView bytes_;
    Cursor cursor_;
};

void encode_meta_pair(Bytes& out, std::string_view key, std::string_view value);

}  // namespace corvane::proto
