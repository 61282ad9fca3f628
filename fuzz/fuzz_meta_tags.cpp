// MetaTags::validate against a plain model, and the pairs of every valid
// input against the input itself: writing them back must give the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/bytes.hpp"
#include "proto/meta_tags.hpp"
#include "proto/packet_error.hpp"
#include "proto/varint.hpp"
#include "support/check.hpp"
#include "support/reference.hpp"

using namespace corvane::proto;
namespace ref = corvane::fuzz::reference;

namespace {

bool inside(std::string_view text, ByteView buffer) {
    if (text.empty()) return true;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return p >= buffer.data() && p + text.size() <= buffer.data() + buffer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    auto result = MetaTags::validate(input);
    FUZZ_CHECK(result.ok() == ref::meta_tags_valid(input));
    if (!result.ok()) {
        FUZZ_CHECK(result.error() == PacketError(PacketErrorKind::MalformedMeta));
        return 0;
    }

    MetaTags tags = result.value();
    FUZZ_CHECK(tags.bytes().data() == input.data() && tags.bytes().size() == input.size());

    Bytes written;
    Bytes paired;
    std::vector<std::string_view> keys;
    while (std::optional<MetaTags::Pair> pair = tags.next()) {
        const auto& [key, value] = *pair;
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(ref::utf8_valid(as_bytes(key)) && ref::utf8_valid(as_bytes(value)));
        FUZZ_CHECK(inside(key, input) && inside(value, input));
        for (std::string_view seen : keys) FUZZ_CHECK(seen != key);
        keys.push_back(key);
        write_bytes(written, as_bytes(key));
        write_bytes(written, as_bytes(value));
        encode_meta_pair(paired, key, value);
        FUZZ_CHECK(keys.size() <= size);
    }
    FUZZ_CHECK(!tags.next().has_value());
    FUZZ_CHECK(bytes_equal(written, input));
    FUZZ_CHECK(paired == written);
    return 0;
}
