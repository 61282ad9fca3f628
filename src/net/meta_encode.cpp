#include "net/meta_encode.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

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
    // Tag lists are usually short, and a scan of the earlier keys beats
    // building a set; a long list (max_meta_bytes allows tens of thousands of
    // tags) switches to a set so the check stays linear.
    constexpr std::size_t scanned_keys = 16;
    std::unordered_set<std::string_view> seen;
    proto::Bytes out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        if (key.empty()) return err(MetaFault::EmptyKey);
        bool repeated = false;
        if (i < scanned_keys) {
            const auto earlier = pairs.first(i);
            repeated = std::any_of(earlier.begin(), earlier.end(), [&](const MetaPair& p) { return p.first == key; });
        } else {
            if (i == scanned_keys)
                for (const auto& p : pairs.first(i)) seen.insert(p.first);
            repeated = !seen.insert(key).second;
        }
        if (repeated) return err(MetaFault::RepeatedKey);
        proto::encode_meta_pair(out, key, value);
        if (out.size() > limit) return err(MetaFault::TooLarge);
    }
    return out;
}

}  // namespace corvane::net
