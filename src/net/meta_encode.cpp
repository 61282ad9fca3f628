#include "net/meta_encode.hpp"

#include <algorithm>

#include "proto/meta_tags.hpp"

namespace corvane::net {

std::string_view meta_key_reason(MetaFault fault) noexcept {
    switch (fault) {
        case MetaFault::EmptyKey:
            return "keys must be non-empty";
        case MetaFault::RepeatedKey:
            return "keys must be unique";
        case MetaFault::TooLarge:
            break;
    }
    return "must encode to at most max_meta_bytes";
}

Result<proto::Bytes, MetaFault> encode_meta(std::span<const MetaPair> pairs, std::uint64_t limit) {
    proto::Bytes out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        if (key.empty()) return err(MetaFault::EmptyKey);
        // Tag lists are short; a scan of the earlier keys beats building a set.
        const auto earlier = pairs.first(i);
        if (std::any_of(earlier.begin(), earlier.end(), [&](const MetaPair& p) { return p.first == key; }))
            return err(MetaFault::RepeatedKey);
        proto::encode_meta_pair(out, key, value);
        if (out.size() > limit) return err(MetaFault::TooLarge);
    }
    return out;
}

}  // namespace corvane::net
