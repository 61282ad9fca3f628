/*
 * Tests the packet codec. Codec::create checks the label and the limits. seal appends a header to
 * whatever the output already holds, followed by either the label hash and the payload, or a key
 * id, a nonce, the XChaCha20-Poly1305 ciphertext and its tag. open checks the header in a fixed
 * order and decodes the payload in place inside the caller's buffer. Some packets are built by
 * hand with libsodium so that the layout is checked against the standard construction rather than
 * against the codec itself. Key rotation and peek_stream_header, which judges a stream frame by
 * its first eight bytes, are checked against the keys installed at the time of each call.
 */
#include "proto/codec.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/hash.hpp"
#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::Arena;
using test_support::counting_key;
using test_support::drain;
using test_support::expect_same_messages;
using test_support::from_hex;
using test_support::to_hex;

// In order: the datagram limit, the stream limit and the most metadata a record may carry. With
// {200, 200, 64}, a record with 64 metadata bytes seals and one with 65 does not.
constexpr PacketLimits kLimits{1400, 4096, 512};

// Fills the nonce with consecutive bytes that wrap modulo 256 through the cast, so
// nonce_from(0x90) is 90 91 … a7. Any two different first bytes give two different nonces.
Nonce nonce_from(std::uint8_t first) {
    Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
    return n;
}

// Passing std::nullopt for keys gives a plaintext codec with no keyring; any list of keys gives an
// encrypted one.
Codec make_codec(std::string_view label, std::optional<std::vector<Key>> keys, PacketLimits limits = kLimits) {
    std::optional<Keyring> ring;
    if (keys) ring.emplace(std::move(*keys));
    auto c = Codec::create(as_bytes(label), limits, std::move(ring));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

std::vector<Key> keys_of(std::initializer_list<std::uint8_t> firsts) {
    std::vector<Key> keys;
    for (std::uint8_t f : firsts) keys.push_back(counting_key(f));
    return keys;
}

// out starts empty, so the returned bytes are exactly the sealed packet.
Bytes seal_ok(const Codec& codec, PacketKind kind, std::span<const Message> messages, std::uint8_t nonce = 0) {
    Bytes out;
    auto s = codec.seal(kind, messages, nonce_from(nonce), out);
    EXPECT_TRUE(s.ok());
    return out;
}

// A few small messages, enough for any datagram.
std::vector<Message> small_messages(Arena& arena) {
    return {
        Ping{1, arena.text("node-b"), arena.text("node-a"), test_support::v4(10, 0, 0, 1, 7946)},
        Ack{9},
        Suspect{3, arena.text("m"), arena.text("f"), 77},
    };
}

// The smallest packet is the overhead plus three payload bytes: 12 + 3 = 15 in plaintext and 48 +
// 3 = 51 encrypted. A limit of 14 or 50 for either kind is therefore refused. A label may be at
// most 255 bytes long.
TEST(CodecCreate, RefusesLongLabelsAndLimitsBelowTheSmallestPacket) {
    struct Case {
        std::size_t label_len;
        bool encrypted;
        PacketLimits limits;
        std::optional<CodecError> error;
    };
    const Case cases[] = {
        {255, false, kLimits, {}},
        {256, false, kLimits, CodecError::LabelTooLong},
        {256, true, {1, 1, 0}, CodecError::LabelTooLong},  // the label is checked first
        {0, false, {15, 15, 0}, {}},
        {0, false, {14, 4096, 0}, CodecError::LimitTooSmall},
        {0, false, {4096, 14, 0}, CodecError::LimitTooSmall},
        {0, true, {51, 51, 0}, {}},
        {0, true, {50, 4096, 0}, CodecError::LimitTooSmall},
        {0, true, {4096, 50, 0}, CodecError::LimitTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.label_len) + (c.encrypted ? " encrypted" : " plaintext"));
        std::optional<Keyring> ring;
        if (c.encrypted) ring.emplace(keys_of({1}));
        Bytes label(c.label_len, 'x');
        auto made = Codec::create(label, c.limits, std::move(ring));
        ASSERT_EQ(made.ok(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(made.error(), *c.error);
        }
    }
}

// label_hash is the first 8 bytes of the label's BLAKE3 digest. key_view carries the first 4 of
// those bytes, and only an encrypted codec adds the ids of its keys, in the order the keys were
// given.
TEST(CodecCreate, LabelHashAndKeyView) {
    const Codec plain = make_codec("prod", std::nullopt);
    const auto digest = blake3_hash(as_bytes("prod"));
    EXPECT_EQ(to_hex(plain.label_hash()), to_hex(ByteView(digest).first(8)));
    EXPECT_EQ(to_hex(plain.key_view().label_hash_prefix), to_hex(ByteView(digest).first(4)));
    EXPECT_FALSE(plain.key_view().key_ids.has_value());

    const Codec sealed = make_codec("prod", keys_of({1, 2}));
    ASSERT_TRUE(sealed.key_view().key_ids.has_value());
    EXPECT_EQ(*sealed.key_view().key_ids, (std::vector<KeyId>{key_id(counting_key(1)), key_id(counting_key(2))}));
}

TEST(CodecSeal, PlaintextLayoutAppendsAfterWhatTheOutputHeld) {
    const Codec codec = make_codec("prod", std::nullopt);
    Arena arena;
    const auto messages = small_messages(arena);
    Bytes payload;
    encode_messages(payload, messages);
    for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
        // seal must append after these four bytes and leave them as they were.
        Bytes out{0, 0, 0, 0};  // a frame's length placeholder
        ASSERT_TRUE(codec.seal(kind, messages, nonce_from(0), out).ok());
        // The 12 bytes are the 4-byte header followed by the 8-byte label hash. The two kinds
        // differ only in the header's fourth byte.
        ASSERT_EQ(out.size(), 4 + 12 + payload.size());
        EXPECT_EQ(to_hex(ByteView(out).first(4)), "00000000");
        EXPECT_EQ(to_hex(ByteView(out).subspan(4, 4)), kind == PacketKind::Datagram ? "63760100" : "63760102");
        EXPECT_EQ(to_hex(ByteView(out).subspan(8, 8)), to_hex(codec.label_hash()));
        EXPECT_EQ(to_hex(ByteView(out).subspan(16)), to_hex(payload));
    }
}

// The encrypted packet is plain XChaCha20-Poly1305 (IETF) with a detached
// tag, nonce from the header and AD = the packet's first 32 bytes || label.
TEST(CodecSeal, EncryptedPacketIsTheStandardConstruction) {
    // libsodium must be initialised before the reference encryption below calls into it.
    ASSERT_GE(sodium_init(), 0);
    const std::string label = "the-cluster";
    const Codec codec = make_codec(label, keys_of({0x30, 0x50}));
    const Key key = counting_key(0x30);
    Arena arena;
    const auto messages = small_messages(arena);
    Bytes payload;
    encode_messages(payload, messages);

    for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
        Bytes out{0xAB};
        const Nonce nonce = nonce_from(0x90);
        ASSERT_TRUE(codec.seal(kind, messages, nonce, out).ok());
        // One leading byte, then 48 bytes of overhead (4 header, 4 key id, 24 nonce, 16 tag), then
        // the ciphertext, which has the same length as the payload.
        ASSERT_EQ(out.size(), 1 + 48 + payload.size());
        EXPECT_EQ(out[0], 0xAB);
        ByteView packet = ByteView(out).subspan(1);
        EXPECT_EQ(to_hex(packet.first(4)), kind == PacketKind::Datagram ? "63760101" : "63760103");
        // No use_key call was made, so the codec seals with the first key given, the one built
        // from 0x30.
        EXPECT_EQ(load_u32(packet.data() + 4), key_id(key));
        EXPECT_EQ(to_hex(packet.subspan(8, 24)), to_hex(nonce));

        Bytes ad = test_support::concat({packet.first(32), as_bytes(label)});
        Bytes cipher(payload.size());
        std::array<std::uint8_t, 16> tag;
        unsigned long long tag_len = 0;
        // The reference runs with the same key, nonce and AD. Matching ciphertext and tag show
        // that the codec adds nothing beyond the standard construction.
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher.data(), tag.data(), &tag_len, payload.data(),
                                                            payload.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                                            key.bytes().data());
        EXPECT_EQ(to_hex(packet.subspan(32, payload.size())), to_hex(cipher));
        EXPECT_EQ(to_hex(packet.last(16)), to_hex(tag));
    }
}

TEST(CodecSeal, SameNonceSameBytesOtherNonceOtherBytes) {
    const Codec codec = make_codec("prod", keys_of({1}));
    Arena arena;
    const auto messages = small_messages(arena);
    EXPECT_EQ(seal_ok(codec, PacketKind::Datagram, messages, 1), seal_ok(codec, PacketKind::Datagram, messages, 1));
    Bytes a = seal_ok(codec, PacketKind::Datagram, messages, 1);
    Bytes b = seal_ok(codec, PacketKind::Datagram, messages, 2);
    // subspan(32) skips the header, the id and the nonce, so the comparison covers only the
    // ciphertext and the tag.
    EXPECT_NE(to_hex(ByteView(a).subspan(32)), to_hex(ByteView(b).subspan(32)));
}

TEST(CodecRoundTrip, EveryMessageInBothModesAndKinds) {
    // A 1 MiB stream limit lets every sample message fit into one stream packet, while datagrams
    // carry only the small set under their 1400-byte limit.
    const PacketLimits roomy{1400, 1u << 20, 1u << 15};
    Arena arena;
    const auto all = test_support::sample_messages(arena);
    const auto small = small_messages(arena);
    const Codec codecs[] = {make_codec("prod", std::nullopt, roomy), make_codec("prod", keys_of({4, 5}), roomy)};
    for (const Codec& codec : codecs) {
        for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
            SCOPED_TRACE(std::string(codec.encrypted() ? "encrypted " : "plaintext ") +
                         (kind == PacketKind::Stream ? "stream" : "datagram"));
            std::span<const Message> messages = kind == PacketKind::Stream ? std::span(all) : std::span(small);
            Bytes packet = seal_ok(codec, kind, messages);
            Bytes payload;
            encode_messages(payload, messages);

            // Opened as the other kind: the size check comes first.
            Bytes wrong_kind = packet;
            const PacketKind other = kind == PacketKind::Stream ? PacketKind::Datagram : PacketKind::Stream;
            auto mismatch = codec.open(other, wrong_kind);
            ASSERT_FALSE(mismatch.ok());
            // The large stream packet exceeds the 1400-byte datagram limit, so opening it as a
            // datagram reports TooLarge before the kind is ever compared.
            EXPECT_EQ(mismatch.error().kind,
                      packet.size() > codec.limit(other) ? PacketErrorKind::TooLarge : PacketErrorKind::KindMismatch);

            auto opened = codec.open(kind, packet);
            ASSERT_TRUE(opened.ok()) << opened.error().text();
            EXPECT_EQ(opened->count(), messages.size());
            EXPECT_EQ(opened->unknown(), 0u);
            expect_same_messages(messages, drain(*opened));

            // The payload is read where it lies: decrypted in place.
            const std::size_t start = codec.overhead() == 12 ? 12 : 32;
            const std::size_t end = codec.encrypted() ? packet.size() - 16 : packet.size();
            EXPECT_EQ(to_hex(ByteView(packet).subspan(start, end - start)), to_hex(payload));
            // The decoded view points inside packet's payload region, so it stays valid only while
            // packet is alive and unchanged.
            EXPECT_GE(opened->bytes().data(), packet.data() + start);
            EXPECT_LE(opened->bytes().data() + opened->bytes().size(), packet.data() + end);
        }
    }
}

// One Alive whose payload is exactly `size` bytes, and one a byte bigger.
std::pair<Message, Message> alive_sized(Arena& arena, std::uint64_t size) {
    // For each name length, metadata grows until the payload overshoots size. The search then
    // moves to a longer name, because the exact pair size and size + 1 may not be reachable with a
    // given name.
    for (std::size_t name_len = 1; name_len <= 8; ++name_len) {
        const std::string name(name_len, 'n');
        for (std::size_t meta = 0; meta < size; ++meta) {
            Message m = Alive{test_support::record(arena, name, test_support::v4(1, 2, 3, 4, 5), meta)};
            Message bigger = Alive{test_support::record(arena, name, test_support::v4(1, 2, 3, 4, 5), meta + 1)};
            if (payload_size(std::span(&m, 1)) == size && payload_size(std::span(&bigger, 1)) == size + 1)
                return {m, bigger};
            if (payload_size(std::span(&m, 1)) > size) break;
        }
    }
    ADD_FAILURE() << "no record of payload size " << size;
    // After the reported failure, two Acks are returned so that callers still receive a pair.
    return {Ack{}, Ack{}};
}

TEST(CodecSeal, FillsAKindExactlyToItsLimitAndNoFurther) {
    const PacketLimits limits{600, 2000, 2000};
    const Codec codecs[] = {make_codec("prod", std::nullopt, limits), make_codec("prod", keys_of({4}), limits)};
    for (const Codec& codec : codecs) {
        for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
            SCOPED_TRACE(std::string(codec.encrypted() ? "encrypted " : "plaintext ") +
                         (kind == PacketKind::Stream ? "stream" : "datagram"));
            Arena arena;
            // The payload fills the limit exactly: for a plaintext datagram that is 600 − 12 = 588
            // bytes, and for an encrypted one 600 − 48 = 552 bytes.
            auto [fits, over] = alive_sized(arena, codec.limit(kind) - codec.overhead());
            Bytes out{7, 7};
            ASSERT_TRUE(codec.seal(kind, std::span(&fits, 1), nonce_from(3), out).ok());
            EXPECT_EQ(out.size(), 2 + codec.limit(kind));
            Bytes packet(out.begin() + 2, out.end());
            EXPECT_TRUE(codec.open(kind, packet).ok());

            const Bytes before = out;
            // Capacity is checked as well, so a seal refused for size must not even reserve space
            // in out.
            const std::size_t capacity = out.capacity();
            auto refused = codec.seal(kind, std::span(&over, 1), nonce_from(3), out);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), SealError::TooLarge);
            EXPECT_EQ(out, before);
            EXPECT_EQ(out.capacity(), capacity);
        }
    }
}

TEST(CodecSeal, ContentChecksInMessageOrderLeaveTheOutputUntouched) {
    Arena arena;
    // Builds a record with meta bytes of metadata and the version range vmin to vmax.
    auto rec = [&](std::size_t meta, std::uint8_t vmin, std::uint8_t vmax) {
        MemberRecord r = test_support::record(arena, "n", test_support::v4(1, 1, 1, 1, 1), meta);
        r.version_min = vmin;
        r.version_max = vmax;
        return r;
    };
    // The first entry is valid and r follows as a Dead entry, so the checks must reach entries
    // beyond the first.
    auto push_pull = [&](MemberRecord r) {
        return PushPullState{
            false, PushPullEntries(arena.entries({{MemberState::Alive, rec(0, 1, 1)}, {MemberState::Dead, r}}))};
    };
    // Bigger than any limit, to show that content is checked before size.
    const Message huge = Ping{1, arena.filled(300, 'x'), arena.text("a"), test_support::v4(1, 1, 1, 1, 1)};
    using E = SealError;
    struct Case {
        const char* what;
        std::vector<Message> messages;
        std::optional<E> error;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, E::NoMessages},
        {"meta one over", {Alive{rec(65, 1, 1)}}, E::MetadataTooLarge},
        {"meta at the limit", {Alive{rec(64, 1, 1)}}, {}},
        {"version 0", {Alive{rec(0, 0, 1)}}, E::InvalidVersionRange},
        {"versions 3 2", {Alive{rec(0, 3, 2)}}, E::InvalidVersionRange},
        {"entry meta", {push_pull(rec(65, 1, 1))}, E::MetadataTooLarge},
        {"entry versions", {push_pull(rec(0, 2, 1))}, E::InvalidVersionRange},
        {"meta before versions in one record", {Alive{rec(65, 0, 0)}}, E::MetadataTooLarge},
        {"first bad message wins", {Ack{1}, Alive{rec(0, 0, 1)}, Alive{rec(99, 1, 1)}}, E::InvalidVersionRange},
        {"first bad message wins, reversed", {Alive{rec(99, 1, 1)}, Alive{rec(0, 0, 1)}}, E::MetadataTooLarge},
        {"content before size", {huge, Alive{rec(0, 0, 1)}}, E::InvalidVersionRange},
        {"other kinds are not checked", {Ping{1, {}, {}, {}}}, {}},
    };
    // The 64-byte metadata limit sets where the "meta" cases fall. The 300-byte target in huge
    // exceeds the 200-byte datagram limit.
    const PacketLimits limits{200, 200, 64};
    const Codec codecs[] = {make_codec("prod", std::nullopt, limits), make_codec("prod", keys_of({4}), limits)};
    for (const Codec& codec : codecs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (codec.encrypted() ? ", encrypted" : ", plaintext"));
            Bytes out{1, 2, 3};
            auto s = codec.seal(PacketKind::Datagram, c.messages, nonce_from(0), out);
            if (c.error) {
                ASSERT_FALSE(s.ok());
                EXPECT_EQ(s.error(), *c.error);
                // Every refusal leaves the three bytes already in out exactly as they were.
                EXPECT_EQ(out, (Bytes{1, 2, 3}));
            } else {
                EXPECT_TRUE(s.ok());
                EXPECT_GT(out.size(), 3u);
            }
        }
    }
}

struct OpenCase {
    const char* what;
    bool encrypted_node;
    PacketKind kind;
    Bytes packet;
    // Compared as a whole, so both the kind and any value it carries (a version number or a key
    // id) must match.
    PacketError error;
};

// Packets that fail several checks at once: the first check in order wins.
TEST(CodecOpen, ChecksInOrder) {
    const Codec plain = make_codec("prod", std::nullopt);
    const Codec sealed = make_codec("prod", keys_of({1, 2}));
    const std::string label_hash = to_hex(plain.label_hash());
    const std::string id1 = format_key_id(key_id(counting_key(1)));
    const KeyId stranger = key_id(counting_key(9));
    // 48 hex zeros give 24 zero nonce bytes.
    const std::string nonce(48, '0');
    using K = PacketErrorKind;
    auto hex = [](const std::string& h) { return from_hex(h); };
    // The encrypted minimum is 48 bytes: 4 header + 4 id + 24 nonce + 16 tag with an empty
    // ciphertext. The "47 bytes" case is 4 + 4 + 39, so it is Truncated before its id is looked
    // up.
    const std::vector<OpenCase> cases = {
        {"empty", false, PacketKind::Datagram, {}, K::Truncated},
        {"3 bytes of nothing", false, PacketKind::Datagram, hex("000000"), K::Truncated},
        {"magic before version", false, PacketKind::Datagram, hex("637701ff"), K::BadMagic},
        {"version before flags", false, PacketKind::Datagram, hex("637602ff"), {K::UnsupportedVersion, 2}},
        {"version 255", false, PacketKind::Datagram, hex("6376ff00"), {K::UnsupportedVersion, 255}},
        {"reserved flags before kind", false, PacketKind::Datagram, hex("63760106"), K::ReservedFlags},
        {"all flags", true, PacketKind::Stream, hex("637601ff"), K::ReservedFlags},
        {"kind before mode", false, PacketKind::Datagram, hex("63760103"), K::KindMismatch},
        {"stream as datagram", true, PacketKind::Datagram, hex("63760103"), K::KindMismatch},
        {"mode before length", false, PacketKind::Datagram, hex("63760101"), K::ModeMismatch},
        {"plaintext at encrypted node", true, PacketKind::Stream, hex("63760102" + label_hash + "00"), K::ModeMismatch},
        {"length before label", false, PacketKind::Datagram, hex("63760100 00000000000000"), K::Truncated},
        {"label before payload", false, PacketKind::Datagram, hex("63760100 0000000000000000"), K::LabelMismatch},
        {"label, then payload", false, PacketKind::Datagram, hex("63760100" + label_hash + "00"), K::NoMessages},
        {"47 bytes, unknown id", true, PacketKind::Datagram, hex("63760101 00000000" + std::string(78, 'a')),
         K::Truncated},
        {"48 bytes, unknown id",
         true,
         PacketKind::Datagram,
         hex("63760101" + format_key_id(stranger) + nonce + std::string(32, 'a')),
         {K::UnknownKeyId, stranger}},
        {"48 bytes, known id", true, PacketKind::Datagram, hex("63760101" + id1 + nonce + std::string(32, 'a')),
         K::AuthFailed},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet = c.packet;
        auto opened = (c.encrypted_node ? sealed : plain).open(c.kind, packet);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.error) << opened.error().text();
    }
}

// A 101-byte packet is one byte over the datagram limit of 100, so its content is never examined.
// The same bytes are within the stream limit of 200, so as a stream they reach the magic check.
TEST(CodecOpen, OversizeWinsOverEverything) {
    const Codec codec = make_codec("prod", std::nullopt, {100, 200, 10});
    Bytes packet(101, 0xFF);
    EXPECT_EQ(codec.open(PacketKind::Datagram, packet).error().kind, PacketErrorKind::TooLarge);
    // The stream limit applies to stream packets.
    EXPECT_EQ(codec.open(PacketKind::Stream, packet).error().kind, PacketErrorKind::BadMagic);
}

// The receiver lists key 2 before the sender's key 1, so opening must choose the key by its id
// rather than by its position.
class EncryptedOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        messages_ = small_messages(arena_);
        packet_ = seal_ok(sender_, PacketKind::Datagram, messages_, 0x11);
    }

    // A receiver with the sender's key (1) and another (2).
    Codec receiver_ = make_codec("prod", keys_of({2, 1}));
    Codec sender_ = make_codec("prod", keys_of({1}));
    Arena arena_;
    std::vector<Message> messages_;
    Bytes packet_;
};

// A failed try must leave the packet as it came, so that the next key (or
// the caller's diagnostics) sees the original bytes.
TEST_F(EncryptedOpen, FailedAuthenticationLeavesThePacketAsItWas) {
    struct Change {
        const char* what;
        std::size_t offset;
        std::optional<std::uint32_t> id;
    };
    // Changing the id to key 2, which the receiver also holds, makes open try the wrong installed
    // key. The result is AuthFailed rather than UnknownKeyId.
    const Change changes[] = {
        {"nonce byte", 8, {}},
        {"clock stamp byte", 15, {}},
        {"last nonce byte", 31, {}},
        {"first ciphertext byte", 32, {}},
        {"tag byte", packet_.size() - 1, {}},
        {"id of the other installed key", 0, key_id(counting_key(2))},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        Bytes packet = packet_;
        if (c.id)
            store_u32(packet.data() + 4, *c.id);
        else
            packet[c.offset] ^= 0x01;
        const Bytes as_received = packet;
        auto opened = receiver_.open(PacketKind::Datagram, packet);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind, PacketErrorKind::AuthFailed);
        // A failed attempt must not leave partial plaintext behind in the buffer.
        EXPECT_EQ(to_hex(packet), to_hex(as_received));
    }
    // The untouched packet still opens.
    Bytes packet = packet_;
    EXPECT_TRUE(receiver_.open(PacketKind::Datagram, packet).ok());
}

// The label is part of the AD, so a packet sealed under the same key with another label does not
// authenticate.
TEST_F(EncryptedOpen, AnotherLabelFailsAuthentication) {
    const Codec other = make_codec("staging", keys_of({1}));
    Bytes packet = seal_ok(other, PacketKind::Datagram, messages_);
    const Bytes as_sent = packet;
    EXPECT_EQ(receiver_.open(PacketKind::Datagram, packet).error().kind, PacketErrorKind::AuthFailed);
    EXPECT_EQ(packet, as_sent);
}

TEST_F(EncryptedOpen, UnknownKeyIdNamesTheIdAndLeavesThePacket) {
    const Codec stranger = make_codec("prod", keys_of({3}));
    Bytes packet = seal_ok(stranger, PacketKind::Datagram, messages_);
    const Bytes as_sent = packet;
    auto opened = receiver_.open(PacketKind::Datagram, packet);
    ASSERT_FALSE(opened.ok());
    const KeyId id = key_id(counting_key(3));
    EXPECT_EQ(opened.error(), (PacketError{PacketErrorKind::UnknownKeyId, id}));
    EXPECT_EQ(opened.error().text(), "no key with id " + format_key_id(id));
    EXPECT_EQ(packet, as_sent);
}

// The decoy attempt's outcome is ignored, even when it authenticates, and it
// never writes into the packet.
TEST_F(EncryptedOpen, DecoyThatAuthenticatesStillGivesUnknownKeyId) {
    // The packet is sealed by hand under the keyring's unknown_id_key and given an id that is not
    // installed. The decoy attempt therefore authenticates, yet open must still report the
    // uninstalled id.
    const Key& decoy = receiver_.keyring()->unknown_id_key();
    const KeyId uninstalled = key_id(counting_key(3));
    Bytes payload;
    encode_messages(payload, messages_);
    Bytes packet = from_hex("63760101");
    put_u32(packet, uninstalled);
    const Nonce nonce = nonce_from(0x40);
    packet.insert(packet.end(), nonce.begin(), nonce.end());
    Bytes ad = test_support::concat({ByteView(packet), as_bytes("prod")});
    // 32 bytes of header, id and nonce come first, then the ciphertext, then the 16-byte tag
    // directly after it. ad was copied from those first 32 bytes before the resize.
    packet.resize(32 + payload.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(packet.data() + 32, packet.data() + 32 + payload.size(),
                                                        nullptr, payload.data(), payload.size(), ad.data(), ad.size(),
                                                        nullptr, nonce.data(), decoy.bytes().data());
    const Bytes as_sent = packet;
    auto opened = receiver_.open(PacketKind::Datagram, packet);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), (PacketError{PacketErrorKind::UnknownKeyId, uninstalled}));
    EXPECT_EQ(to_hex(packet), to_hex(as_sent));
}

TEST_F(EncryptedOpen, DecryptedButInvalidPayloadKeepsItsCleartext) {
    // The payload authenticates, so the failure comes only from decoding the payload.
    const Bytes payload = from_hex("01 03 04 00000001 ff");  // a trailing byte
    const Key key = counting_key(1);
    Bytes packet = from_hex("63760101");
    put_u32(packet, key_id(key));
    const Nonce nonce = nonce_from(0x60);
    packet.insert(packet.end(), nonce.begin(), nonce.end());
    Bytes ad = test_support::concat({ByteView(packet), as_bytes("prod")});
    packet.resize(32 + payload.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(packet.data() + 32, packet.data() + 32 + payload.size(),
                                                        nullptr, payload.data(), payload.size(), ad.data(), ad.size(),
                                                        nullptr, nonce.data(), key.bytes().data());
    auto opened = receiver_.open(PacketKind::Datagram, packet);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, PacketErrorKind::TrailingBytes);
    // Decryption succeeded, so the buffer now holds cleartext, unlike the authentication failures
    // above, where it is left as received.
    EXPECT_EQ(to_hex(ByteView(packet).subspan(32, payload.size())), to_hex(payload));
}

// The order matters. The node installs and then uses the new key but still opens packets under the
// old one. The peer opens the node's packets only once it has installed the new key. After
// remove_key, packets under the old key fail with its id.
TEST(CodecRotation, OldKeyOpensUntilRemoved) {
    Arena arena;
    const auto messages = small_messages(arena);
    Codec node = make_codec("prod", keys_of({1}));
    Codec peer = make_codec("prod", keys_of({1}));
    const Key old_key = counting_key(1);
    const Key new_key = counting_key(2);

    ASSERT_TRUE(node.install_key(new_key.clone()).ok());
    ASSERT_TRUE(node.use_key(new_key).ok());
    Bytes from_node = seal_ok(node, PacketKind::Datagram, messages);
    EXPECT_EQ(load_u32(from_node.data() + 4), key_id(new_key));

    Bytes from_peer = seal_ok(peer, PacketKind::Datagram, messages);
    // open works in place and changes its buffer, so each open gets a fresh copy.
    Bytes copy = from_peer;
    EXPECT_TRUE(node.open(PacketKind::Datagram, copy).ok());
    copy = from_node;
    EXPECT_EQ(peer.open(PacketKind::Datagram, copy).error(),
              (PacketError{PacketErrorKind::UnknownKeyId, key_id(new_key)}));

    ASSERT_TRUE(peer.install_key(new_key.clone()).ok());
    copy = from_node;
    EXPECT_TRUE(peer.open(PacketKind::Datagram, copy).ok());

    ASSERT_TRUE(node.remove_key(old_key).ok());
    copy = from_peer;
    EXPECT_EQ(node.open(PacketKind::Datagram, copy).error(),
              (PacketError{PacketErrorKind::UnknownKeyId, key_id(old_key)}));
}

// The eight bytes are the 4-byte header plus either the key id or the first 4 bytes of the label
// hash, which are exactly what key_view holds.
TEST(PeekStreamHeader, AcceptsWhatItsCodecSealsAndOnlyLooksAtEightBytes) {
    Arena arena;
    const auto messages = small_messages(arena);
    const Codec plain = make_codec("prod", std::nullopt);
    const Codec sealed = make_codec("prod", keys_of({1, 2}));
    for (const Codec* codec : {&plain, &sealed}) {
        const Codec* other = codec == &plain ? &sealed : &plain;
        SCOPED_TRACE(codec->encrypted() ? "encrypted" : "plaintext");
        for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
            Bytes packet = seal_ok(*codec, kind, messages);
            EXPECT_TRUE(peek_stream_header(codec->key_view(), kind, packet).ok());
            EXPECT_TRUE(peek_stream_header(codec->key_view(), kind, ByteView(packet).first(8)).ok());
            EXPECT_EQ(peek_stream_header(codec->key_view(), kind, ByteView(packet).first(7)).error().kind,
                      PacketErrorKind::Truncated);
            // A plaintext view meeting an encrypted packet, or the reverse, is refused on the mode
            // flag alone.
            EXPECT_EQ(peek_stream_header(other->key_view(), kind, packet).error().kind, PacketErrorKind::ModeMismatch);
            // Bytes after the first 8 do not matter.
            Bytes mangled(packet.begin(), packet.begin() + 8);
            mangled.resize(40, 0xFF);
            EXPECT_TRUE(peek_stream_header(codec->key_view(), kind, mangled).ok());
        }
    }
}

TEST(PeekStreamHeader, FollowsTheInstalledIds) {
    Arena arena;
    const auto messages = small_messages(arena);
    Codec node = make_codec("prod", keys_of({1, 2}));
    const Bytes under_2 = seal_ok(make_codec("prod", keys_of({2})), PacketKind::Stream, messages);
    EXPECT_TRUE(peek_stream_header(node.key_view(), PacketKind::Stream, under_2).ok());
    // Each call takes a fresh key_view, so the removal shows up immediately.
    ASSERT_TRUE(node.remove_key(counting_key(2)).ok());
    EXPECT_EQ(peek_stream_header(node.key_view(), PacketKind::Stream, under_2).error(),
              (PacketError{PacketErrorKind::UnknownKeyId, key_id(counting_key(2))}));
}

}  // namespace
}  // namespace corvane::proto
