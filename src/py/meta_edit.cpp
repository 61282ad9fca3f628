// The metadata edit of update_meta and the encoder's faults as the Python
// layer's errors.

#include "py/meta_edit.hpp"

#include <string_view>
#include <unordered_map>

namespace corvane::py {

namespace {

// One place in the edited list: a key with its current value, or a hole
// left by a deletion. Points into the caller's pairs or changes, which stay
// put until the result is built.
struct Slot {
    const std::string* key;
    const std::string* value;
};

}  // namespace

void apply_meta_changes(std::vector<net::MetaPair>& pairs, std::span<const MetaChange> changes) {
    // A change list can be as long as the caller likes: each key is found
    // through an index rather than a scan, and a deletion leaves a hole
    // instead of moving the pairs behind it.
    std::vector<Slot> slots;
    slots.reserve(pairs.size() + changes.size());
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(pairs.size() + changes.size());
    // The node's list was encoded, so its keys are unique.
    for (const auto& [key, value] : pairs) {
        place.try_emplace(key, slots.size());
        slots.push_back({&key, &value});
    }
    for (const auto& [key, value] : changes) {
        auto at = place.find(key);
        if (at == place.end()) {
            if (!value) continue;
            place.emplace(key, slots.size());
            slots.push_back({&key, &*value});
        } else if (value) {
            slots[at->second].value = &*value;
        } else {
            slots[at->second].key = nullptr;
            place.erase(at);
        }
    }
    std::vector<net::MetaPair> edited;
    edited.reserve(place.size());
    for (const auto& s : slots)
        if (s.key) edited.emplace_back(*s.key, *s.value);
    pairs = std::move(edited);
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
