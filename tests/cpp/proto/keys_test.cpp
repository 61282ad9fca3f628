/*
 * Tests key material and the keyring. It covers BLAKE3 hashing, key ids taken from a key's digest
 * and their text form, how Key moves and clones, wiping, random key generation, and parsing of the
 * base64 key text with whitespace trimming and distinct error kinds. The keyring tests name keys
 * by letter so a ring's order can be compared as a string. Each Codec install, use or remove is
 * then checked by its status, by the resulting order and by the invariants tying ids, the key in
 * use and the unknown-id key together.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proto/codec.hpp"
#include "proto/hash.hpp"
#include "proto/key.hpp"
#include "proto/key_text.hpp"
#include "proto/keyring.hpp"
#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::counting_key;
using test_support::from_hex;
using test_support::to_hex;

// The fixed seed 77 gives the same keys on every run; each byte takes the low 8 bits of one
// generator output.
std::vector<Key> pseudo_random_keys(std::size_t n) {
    std::mt19937 rng(77);
    std::vector<Key> keys;
    for (std::size_t i = 0; i < n; ++i) {
        KeyBytes b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        keys.emplace_back(b);
    }
    return keys;
}

TEST(Blake3, HashOfTheEmptyInput) {
    // A fixed known-answer digest, so any change in the hash output fails here.
    EXPECT_EQ(to_hex(blake3_hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(KeyId, IsTheBigEndianHeadOfTheDigestAndPrintsAsItsHex) {
    for (const Key& key : pseudo_random_keys(64)) {
        const auto digest = blake3_hash(key.bytes());
        // key_id must equal load_u32 of the first 4 digest bytes, and format_key_id must print
        // those same 4 bytes as hex, which ties the numeric id to its text.
        EXPECT_EQ(key_id(key), load_u32(digest.data()));
        EXPECT_EQ(format_key_id(key_id(key)), to_hex(ByteView(digest).first(4)));
    }
}

TEST(KeyId, FormatIsEightLowercaseDigits) {
    const std::pair<KeyId, const char*> cases[] = {
        {0, "00000000"},          {0xF, "0000000f"},        {0x00A0B0C0, "00a0b0c0"},
        {0xABCDEF01, "abcdef01"}, {0xFFFFFFFF, "ffffffff"},
    };
    // The id is zero-padded to eight lowercase digits, so 0xF prints as 0000000f.
    for (const auto& [id, text] : cases) EXPECT_EQ(format_key_id(id), text);
}

// The moved-to key must point at the same data block. clone must give a different block holding
// equal bytes.
TEST(Key, MovingKeepsTheBlockAndCloningCopiesTheBytes) {
    Key a = counting_key(1);
    const std::uint8_t* block = a.bytes().data();
    Key moved = std::move(a);
    EXPECT_EQ(moved.bytes().data(), block);

    Key copy = moved.clone();
    EXPECT_NE(copy.bytes().data(), block);
    EXPECT_TRUE(copy == moved);
    EXPECT_FALSE(copy == counting_key(2));
}

TEST(Wipe, ZeroesAndReleases) {
    // wipe zeroes a fixed array in place. wipe_bytes empties a vector and drops its capacity to 0,
    // reserved space included, and it also accepts a vector that never allocated.
    std::array<std::uint8_t, 40> buf;
    buf.fill(0xCD);
    wipe(buf);
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0);

    Bytes v(100, 0xAB);
    v.reserve(300);
    wipe_bytes(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 0u);

    Bytes never_allocated;
    wipe_bytes(never_allocated);
    EXPECT_EQ(never_allocated.capacity(), 0u);
}

TEST(RandomKey, GivesDistinctKeys) {
    // Checks only that two calls succeed and differ.
    auto a = random_key();
    auto b = random_key();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(*a == *b);
}

// The text form must be the standard base64 that other tools produce.
TEST(KeyText, EncodesAsStandardBase64AndParsesBack) {
    // libsodium's original-variant base64 encoder serves as the reference text.
    ASSERT_GE(sodium_init(), 0);
    for (const Key& key : pseudo_random_keys(200)) {
        KeyText text = encode_key_text(key);
        // 32 bytes encode as 11 groups of 4 characters, giving 44 with padding.
        ASSERT_EQ(text.view().size(), 44u);
        char expected[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(expected, sizeof expected, key.bytes().data(), 32, sodium_base64_VARIANT_ORIGINAL);
        ASSERT_EQ(text.view(), std::string_view(expected));
        auto parsed = parse_key_text(text.view());
        ASSERT_TRUE(parsed.ok());
        EXPECT_TRUE(*parsed == key);
    }
}

// The padded text form of counting_key(0), as the parsing tests below expect.
constexpr std::string_view kCounting = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Trimming follows the Unicode White_Space set, in UTF-8.
TEST(KeyText, TrimsUnicodeWhiteSpace) {
    const Key expected = counting_key(0);
    // Each entry is tried as a prefix, as a suffix, and doubled in front with one more after the
    // unpadded 43-character form.
    const char* spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
    };
    for (const char* ws : spaces) {
        const std::string s(ws);
        for (const std::string& text : {s + std::string(kCounting), std::string(kCounting) + s,
                                        s + s + std::string(kCounting.substr(0, 43)) + s}) {
            auto parsed = parse_key_text(text);
            ASSERT_TRUE(parsed.ok()) << to_hex(as_bytes(s));
            EXPECT_TRUE(*parsed == expected);
        }
    }
}

TEST(KeyText, RefusesWhatOnlyLooksLikeWhiteSpace) {
    // Each entry must be refused as BadText both in front of and behind valid text.
    const char* not_spaces[] = {
        "\xe2\x80\x8b",  // zero width space
        "\xef\xbb\xbf",  // byte order mark
        "\xe1\xa0\x8e",  // Mongolian vowel separator, no longer White_Space
        "\x1f",          // unit separator
        "\xa0",          // a bare Latin-1 no-break space is not UTF-8
        "\xc2",          // half of U+00A0
    };
    for (const char* junk : not_spaces) {
        for (const std::string& text :
             {std::string(junk) + std::string(kCounting), std::string(kCounting) + std::string(junk)}) {
            auto parsed = parse_key_text(text);
            ASSERT_FALSE(parsed.ok()) << to_hex(as_bytes(junk));
            EXPECT_EQ(parsed.error(), KeyTextError::BadText) << to_hex(as_bytes(junk));
        }
    }
}

TEST(KeyText, LengthAndAlphabetFaults) {
    const std::string c43(kCounting.substr(0, 43));
    const std::string c40(kCounting.substr(0, 40));  // 30 bytes exactly
    using E = KeyTextError;
    // 43 characters carry 258 bits, which is 32 bytes and 2 spare bits. c40 alone is 30 bytes, so
    // WrongLength. One more character leaves 6 bits, which cannot form a byte, so BadText. The
    // rows also show that whichever fault is reached first while reading is reported: a 33rd byte
    // before a bad character gives WrongLength. Padding anywhere but the end, or padding split by
    // whitespace, gives BadText.
    const std::pair<std::string, E> cases[] = {
        {c40, E::WrongLength},
        {c40 + "A", E::BadText},       // one dangling character: six bits left
        {c40 + "AA", E::WrongLength},  // 31 bytes and four zero bits
        {c43 + "A", E::WrongLength},   // 44 characters without padding: 33 bytes
        {c43 + "A" + c43, E::WrongLength},
        {c43 + "AAAA-", E::WrongLength},  // the 33rd byte comes before the bad character
        {"-" + c43, E::BadText},          // the bad character comes first
        {"==", E::WrongLength},
        {"=" + c43, E::BadText},
        {c43.substr(0, 20) + "=" + c43.substr(21) + "=", E::BadText},
        {c43.substr(0, 20) + "_" + c43.substr(21), E::BadText},  // URL-safe alphabet
        {c43.substr(0, 20) + "\xc3\xa9" + c43.substr(22), E::BadText},
        {c43 + " =", E::BadText},  // padding then inner space
        {c43 + "=\n=", E::BadText},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_key_text(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(KeyText, PaddingIsOptionalUpToTwo) {
    const std::string c43(kCounting.substr(0, 43));
    // Zero, one or two '=' are accepted; in the last row the outer whitespace is trimmed as well.
    for (const std::string& text : {c43, c43 + "=", c43 + "==", "  " + c43 + "==\r\n"}) {
        auto parsed = parse_key_text(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_TRUE(*parsed == counting_key(0));
    }
}

// --- The keyring and the three operations behind key rotation. ---

constexpr PacketLimits kLimits{1400, 65536, 512};

// Keys named by letters, so that expected orders read as strings.
Key key_named(char letter) { return counting_key(static_cast<std::uint8_t>((letter - 'A' + 1) * 0x21)); }

// Builds the keys in the order of the letters, duplicates included.
std::vector<Key> keys_named(std::string_view letters) {
    std::vector<Key> keys;
    for (char c : letters) keys.push_back(key_named(c));
    return keys;
}

// Builds an encrypted codec whose ring starts in the given letter order, the first letter being
// the key in use.
Codec codec_with(std::string_view letters) {
    auto c = Codec::create(as_bytes("k"), kLimits, Keyring(keys_named(letters)));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// The ring's order written back as letters ('?' for a key of no name).
std::string order_of(const Keyring& ring) {
    std::string out;
    for (const Key& k : ring.keys()) {
        char name = '?';
        // A key matching none of the letters A to H keeps '?'.
        for (char c = 'A'; c <= 'H'; ++c)
            if (k == key_named(c)) name = c;
        out.push_back(name);
    }
    return out;
}

// Checks the invariants every ring must keep: ids parallel to keys, the in-use key and its id at
// index 0, and an unknown-id key equal to that of a ring holding only the first key.
void expect_consistent(const Keyring& ring) {
    ASSERT_EQ(ring.ids().size(), ring.keys().size());
    for (std::size_t i = 0; i < ring.keys().size(); ++i) EXPECT_EQ(ring.ids()[i], key_id(ring.keys()[i])) << i;
    EXPECT_TRUE(ring.in_use() == ring.keys()[0]);
    EXPECT_EQ(ring.in_use_id(), ring.ids()[0]);
    // The unknown-id key follows the key in use, whatever else is installed.
    Keyring alone(keys_named(order_of(ring).substr(0, 1)));
    EXPECT_TRUE(ring.unknown_id_key() == alone.unknown_id_key());
}

TEST(Keyring, UnknownIdKeyDependsOnlyOnTheKeyInUse) {
    // ab and ac share the key in use, so their unknown-id keys match; b uses another key, so its
    // unknown-id key differs. The unknown-id key also differs from the key in use.
    Keyring ab(keys_named("AB"));
    Keyring ac(keys_named("AC"));
    Keyring b(keys_named("B"));
    EXPECT_TRUE(ab.unknown_id_key() == ac.unknown_id_key());
    EXPECT_FALSE(ab.unknown_id_key() == b.unknown_id_key());
    EXPECT_FALSE(ab.unknown_id_key() == ab.in_use());
    EXPECT_FALSE(ab.unknown_id_key() == Key(KeyBytes{}));
    expect_consistent(ab);
}

TEST(Keyring, Operations) {
    enum class Op { Install, Use, Remove };
    using E = KeyringOpError;
    struct Case {
        const char* start;
        Op op;
        char key;
        std::optional<E> error;
        const char* after;
    };
    // Use moves the chosen key to the front and keeps the others in order (ABCD with C gives
    // CABD), and fails with NotInstalled for an absent key. Install appends a new key and leaves
    // the ring unchanged for one already present. Remove refuses the key in use with InUse and the
    // only key with LastKey, succeeds unchanged for an absent key, and drops one copy of a
    // duplicate.
    const Case cases[] = {
        {"ABCD", Op::Use, 'C', {}, "CABD"},      {"ABCD", Op::Use, 'D', {}, "DABC"},
        {"AB", Op::Use, 'A', {}, "AB"},          {"AB", Op::Use, 'E', E::NotInstalled, "AB"},
        {"BAA", Op::Use, 'A', {}, "ABA"},  // the first equal key moves
        {"AB", Op::Install, 'C', {}, "ABC"},     {"AB", Op::Install, 'B', {}, "AB"},
        {"AB", Op::Install, 'A', {}, "AB"},      {"ABC", Op::Remove, 'B', {}, "AC"},
        {"ABC", Op::Remove, 'C', {}, "AB"},      {"ABC", Op::Remove, 'A', E::InUse, "ABC"},
        {"A", Op::Remove, 'A', E::LastKey, "A"}, {"AB", Op::Remove, 'E', {}, "AB"},
        {"BAA", Op::Remove, 'A', {}, "BA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " op " + std::to_string(int(c.op)) + " " + c.key);
        Codec codec = codec_with(c.start);
        // Starts as success; the switch replaces it with the result of the chosen operation.
        Status<KeyringOpError> status = Status<KeyringOpError>::success();
        switch (c.op) {
            case Op::Install:
                status = codec.install_key(key_named(c.key));
                break;
            case Op::Use:
                status = codec.use_key(key_named(c.key));
                break;
            case Op::Remove:
                status = codec.remove_key(key_named(c.key));
                break;
        }
        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), *c.error);
        } else {
            EXPECT_TRUE(status.ok());
        }
        // After each case, failed or not, the ring must hold the expected order and keep its
        // invariants, and key_view must list the same ids in the same order.
        ASSERT_TRUE(codec.keyring().has_value());
        EXPECT_EQ(order_of(*codec.keyring()), c.after);
        expect_consistent(*codec.keyring());
        const KeyringView view = codec.key_view();
        ASSERT_TRUE(view.key_ids.has_value());
        EXPECT_EQ(*view.key_ids, std::vector<KeyId>(codec.keyring()->ids().begin(), codec.keyring()->ids().end()));
    }
}

TEST(Keyring, PlaintextCodecRefusesEveryOperation) {
    // A codec created without a keyring must refuse every operation with NotEncrypted and report
    // neither a keyring nor key ids.
    auto made = Codec::create(as_bytes("k"), kLimits, std::nullopt);
    ASSERT_TRUE(made.ok());
    Codec& codec = *made;
    EXPECT_EQ(codec.install_key(key_named('A')).error(), KeyringOpError::NotEncrypted);
    EXPECT_EQ(codec.use_key(key_named('A')).error(), KeyringOpError::NotEncrypted);
    EXPECT_EQ(codec.remove_key(key_named('A')).error(), KeyringOpError::NotEncrypted);
    EXPECT_FALSE(codec.keyring().has_value());
    EXPECT_FALSE(codec.key_view().key_ids.has_value());
}

}  // namespace
}  // namespace corvane::proto
