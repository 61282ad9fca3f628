#include "py/meta_edit.hpp"

#include <algorithm>

namespace corvane::py {

void apply_meta_changes(std::vector<net::MetaPair>& pairs, std::span<const MetaChange> changes) {
    for (const auto& [key, value] : changes) {
        auto at = std::find_if(pairs.begin(), pairs.end(), [&](const net::MetaPair& p) { return p.first == key; });
        if (at == pairs.end()) {
            if (value) pairs.emplace_back(key, *value);
        } else if (value) {
            at->second = *value;
        } else {
            pairs.erase(at);
        }
    }
}

Result<proto::Bytes, ApiError> encode_node_meta(std::span<const net::MetaPair> pairs, std::uint64_t limit) {
    auto encoded = net::encode_meta(pairs, limit);
    if (encoded) return std::move(encoded).value();
    if (encoded.error() == net::MetaFault::TooLarge)
        return err(ApiError::net(net::NodeError(net::NodeErrorKind::MetaTooLarge)));
    // The reason texts are static, so the error may keep a view of them.
    return err(ApiError::bad_argument("meta", net::meta_key_reason(encoded.error())));
}

}  // namespace corvane::py
