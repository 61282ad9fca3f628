/*
 * Round-trips key/value pairs through encode_meta_pair, MetaTags::validate and MetaTags::next, and
 * checks that validation rejects every bad encoding here with the single MalformedMeta kind. Pairs
 * are appended to one buffer in order. validate returns a MetaTags over that same buffer, and next
 * yields the pairs until it returns empty, after which it stays empty. Keys are compared byte for
 * byte, so keys that only render alike stay distinct, while an exact repeat anywhere in the list
 * fails.
 */
#include "proto/meta_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::from_hex;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Takes the tags by value, so draining them here leaves the caller's MetaTags where it was.
Pairs read_all(MetaTags tags) {
    Pairs out;
    while (auto p = tags.next()) out.emplace_back(p->first, p->second);
    return out;
}

TEST(MetaTags, WrittenPairsComeBackInOrder) {
    const Pairs pairs = {
        {"zone", "eu-west-1"},
        {"a", ""},
        {"ab", "prefix keys are distinct"},
        {"\xc3\xa9", "composed"},
        {"e\xcc\x81", "decomposed: other bytes, another key"},
        {"long", std::string(200, 'v')},  // a two-byte value length
        {std::string(130, 'k'), "\xf0\x9f\xa6\x8a"},
    };
    Bytes encoded;
    for (const auto& [k, v] : pairs) encode_meta_pair(encoded, k, v);

    auto tags = MetaTags::validate(encoded);
    ASSERT_TRUE(tags.ok()) << tags.error().text();
    // The pointer and size both match, so the validated tags view the encoded buffer instead of
    // holding bytes of their own.
    EXPECT_EQ(tags->bytes().data(), encoded.data());
    EXPECT_EQ(tags->bytes().size(), encoded.size());
    EXPECT_EQ(read_all(*tags), pairs);

    MetaTags it = *tags;
    while (it.next()) {
    }
    EXPECT_FALSE(it.next());
}

TEST(MetaTags, ManyDistinctKeys) {
    Bytes encoded;
    // Each pair gets its own key, key-0 through key-299, so the list validates until the repeat
    // appended below.
    for (int i = 0; i < 300; ++i) encode_meta_pair(encoded, "key-" + std::to_string(i), std::to_string(i));
    auto tags = MetaTags::validate(encoded);
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(read_all(*tags).size(), 300u);

    // The same key again at the very end is still caught.
    encode_meta_pair(encoded, "key-0", "again");
    EXPECT_FALSE(MetaTags::validate(encoded).ok());
}

TEST(MetaTags, EveryFaultIsMalformedMeta) {
    const std::pair<const char*, const char*> cases[] = {
        {"key not UTF-8", "02 c0af 00"},
        {"value a surrogate", "01 6b 03 eda080"},
        {"repeat, not adjacent", "01 61 00 01 62 00 01 61 00"},
        {"key length non-minimal", "8000 00"},
        {"key length above 32 bits", "ffffffff1f 61 00"},
        {"value length past the end", "01 6b 05 6162"},
        {"value length cut", "01 6b 80"},
        {"value length non-minimal", "01 6b 8100 61"},
        {"a lone length byte after a pair", "01 6b 00 01"},
    };
    for (const auto& [what, hex] : cases) {
        Bytes b = from_hex(hex);
        auto tags = MetaTags::validate(b);
        ASSERT_FALSE(tags.ok()) << what;
        EXPECT_EQ(tags.error(), PacketError(PacketErrorKind::MalformedMeta)) << what;
    }
}

}  // namespace
}  // namespace corvane::proto
