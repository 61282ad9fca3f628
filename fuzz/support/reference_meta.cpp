/*
 * Models the metadata tag list as back-to-back key and value strings, each written as a varint
 * length followed by that many bytes. The pairs must consume the whole input, keys must be
 * non-empty, both parts must be valid UTF-8, and no key may repeat. Empty input is valid.
 */
#include <vector>

#include "reference.hpp"

namespace corvane::fuzz::reference {

namespace {

std::optional<proto::ByteView> read_string(proto::ByteView bytes, std::size_t& pos) {
    auto len = read_varint(bytes, pos);
    // A length that runs past the end fails without moving pos any further.
    if (!len || *len > bytes.size() - pos) return std::nullopt;
    proto::ByteView s = bytes.subspan(pos, *len);
    pos += *len;
    return s;
}

}  // namespace

bool meta_tags_valid(proto::ByteView bytes) {
    std::vector<proto::ByteView> keys;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto key = read_string(bytes, pos);
        // A key that ends exactly at the end of the input has no value, so the list is invalid.
        if (!key || pos == bytes.size()) return false;
        auto value = read_string(bytes, pos);
        if (!value) return false;
        if (key->empty() || !utf8_valid(*key) || !utf8_valid(*value)) return false;
        for (proto::ByteView seen : keys)
            if (proto::bytes_equal(seen, *key)) return false;
        keys.push_back(*key);
    }
    return true;
}

}  // namespace corvane::fuzz::reference
