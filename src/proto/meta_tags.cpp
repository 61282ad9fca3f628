/*
 * Checks and reads member metadata encoded as back-to-back pairs of length-prefixed key and value
 * strings. validate walks the whole buffer once and returns a MetaTags only over bytes that
 * passed, and next() then decodes one pair per call from the object's own cursor, without the
 * duplicate-key check.
 */
#include "meta_tags.hpp"

#include <vector>

#include "varint.hpp"

namespace corvane::proto {

namespace {

std::optional<ByteView> take_string(Cursor& in) noexcept {
    auto len = read_varint(in);
    if (!len || *len > in.remaining()) return std::nullopt;
    return in.take(*len);
}

}  // namespace

Result<MetaTags, PacketError> MetaTags::validate(ByteView bytes) {
    const PacketError malformed(PacketErrorKind::MalformedMeta);
    Cursor in(bytes);
    std::vector<ByteView> keys;
    while (!in.empty()) {
        auto key = take_string(in);
        // Input that ends right after a key leaves that key without a value.
        if (!key || in.empty()) return err(malformed);
        auto value = take_string(in);
        if (!value) return err(malformed);
        if (key->empty() || !is_valid_utf8(*key) || !is_valid_utf8(*value)) return err(malformed);
        for (ByteView earlier : keys)
            if (bytes_equal(earlier, *key)) return err(malformed);
        keys.push_back(*key);
    }
    return MetaTags(bytes);
}

std::optional<MetaTags::Pair> MetaTags::next() noexcept {
    auto key = take_string(cursor_);
    if (!key) return std::nullopt;
    auto value = take_string(cursor_);
    if (!value || !is_valid_utf8(*key) || !is_valid_utf8(*value)) {
        // Emptying the cursor makes every later call end too.
        cursor_ = Cursor();
        return std::nullopt;
    }
    return Pair{as_text(*key), as_text(*value)};
}

void encode_meta_pair(Bytes& out, std::string_view key, std::string_view value) {
    write_bytes(out, as_bytes(key));
    write_bytes(out, as_bytes(value));
}

}  // namespace corvane::proto
