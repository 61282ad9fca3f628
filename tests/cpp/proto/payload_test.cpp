/*
 * Exercises the payload layer. encode_messages writes a count varint followed by framed messages
 * (type byte, body length varint, body). validate_payload checks a whole payload against
 * PacketLimits and returns a ValidatedPayload, whose next decodes one message at a time.
 * decode_message is also driven directly on single bodies, field by field and on every cut-short
 * prefix. Addresses and both forms of PushPullEntries are covered too: one over an outgoing vector
 * and one decoded from entry bytes as it is read. Size functions are checked against real encoder
 * output, and decoded views are checked to point back into the payload.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "proto/message.hpp"
#include "proto/varint.hpp"
#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::Arena;
using test_support::drain;
using test_support::expect_same_message;
using test_support::expect_same_messages;
using test_support::from_hex;
using test_support::str;
using test_support::to_hex;

// The third field is the meta limit, as KeepsTheMetaLimitForIteration shows. Here it is 1u << 20 =
// 1048576 bytes, far above the 16384-byte metadata of the largest sample.
constexpr PacketLimits kRoomy{1400, 1u << 24, 1u << 20};

// Callers pack packets by these sizes before anything is written, so they
// must match the encoder byte for byte.
TEST(Payload, EncodedLenMatchesTheEncoderForEveryKind) {
    Arena arena;
    const std::vector<Message> messages = test_support::sample_messages(arena);
    for (const Message& m : messages) {
        SCOPED_TRACE("type " + std::to_string(message_type(m)) + ", len " + std::to_string(encoded_len(m)));
        // The 0xEE sentinel shows that encode_messages appends after existing content instead of
        // overwriting it.
        Bytes out{0xEE};
        encode_messages(out, std::span(&m, 1));
        ASSERT_EQ(out[0], 0xEE);
        Cursor in(ByteView(out).subspan(1));
        // After the sentinel come the count varint (one byte for a count of 1), the type byte, the
        // body length varint, and then exactly encoded_len bytes of body.
        ASSERT_EQ(*read_varint(in), 1u);
        ASSERT_EQ(in.take_u8(), message_type(m));
        auto body_len = read_varint(in);
        ASSERT_TRUE(body_len.ok());
        EXPECT_EQ(*body_len, encoded_len(m));
        EXPECT_EQ(in.remaining(), encoded_len(m));
        // framed_message_size leaves out the sentinel and the one-byte count, so it covers the
        // type byte, length varint and body. payload_size leaves out only the sentinel, so it
        // includes the count.
        EXPECT_EQ(framed_message_size(m), out.size() - 2);
        EXPECT_EQ(payload_size(std::span(&m, 1)), out.size() - 1);
    }
    Bytes all;
    encode_messages(all, messages);
    EXPECT_EQ(payload_size(messages), all.size());
}

TEST(Payload, RoundTripsThroughValidationAndIteration) {
    Arena arena;
    const std::vector<Message> messages = test_support::sample_messages(arena);
    Bytes payload;
    encode_messages(payload, messages);

    auto validated = validate_payload(payload, kRoomy);
    ASSERT_TRUE(validated.ok()) << validated.error().text();
    EXPECT_EQ(validated->count(), messages.size());
    EXPECT_EQ(validated->unknown(), 0u);
    // bytes() starts just past the count varint. The sample list has 22 messages, under 128, so
    // that varint is one byte.
    EXPECT_EQ(validated->bytes().data(), payload.data() + varint_size(static_cast<std::uint32_t>(messages.size())));
    EXPECT_EQ(validated->bytes().size(), payload.size() - varint_size(static_cast<std::uint32_t>(messages.size())));
    std::vector<Message> decoded = drain(*validated);
    expect_same_messages(messages, decoded);

    // The end stays the end.
    ValidatedPayload it = *validated;
    while (it.next()) {
    }
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());
}

// A decoded PushPullState is re-encoded from its still-encoded entries, so a
// node can relay what it received unchanged.
TEST(Payload, ReencodingDecodedMessagesReproducesTheBytes) {
    Arena arena;
    const std::vector<Message> messages = test_support::sample_messages(arena);
    Bytes payload;
    encode_messages(payload, messages);
    auto validated = validate_payload(payload, kRoomy);
    ASSERT_TRUE(validated.ok());
    std::vector<Message> decoded = drain(*validated);
    ASSERT_EQ(decoded.size(), messages.size());
    // Sizes are compared per index before the bytes, so a mismatch names the message whose
    // encoding changed.
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(encoded_len(decoded[i]), encoded_len(messages[i])) << i;
    Bytes again;
    encode_messages(again, decoded);
    EXPECT_EQ(to_hex(again), to_hex(payload));
}

TEST(Payload, DecodedViewsPointIntoThePayload) {
    Arena arena;
    const std::vector<Message> messages = test_support::sample_messages(arena);
    Bytes payload;
    encode_messages(payload, messages);
    auto validated = validate_payload(payload, kRoomy);
    ASSERT_TRUE(validated.ok());
    const std::uint8_t* lo = payload.data();
    const std::uint8_t* hi = payload.data() + payload.size();
    // True only when the view's whole range lies inside the payload buffer, meaning the decoded
    // field was not placed in separate storage.
    auto inside = [&](ByteView v) { return v.data() >= lo && v.data() + v.size() <= hi; };
    for (const Message& m : drain(*validated)) {
        if (auto* p = std::get_if<Ping>(&m)) {
            EXPECT_TRUE(inside(p->target) && inside(p->source));
        } else if (auto* a = std::get_if<Alive>(&m)) {
            EXPECT_TRUE(inside(a->record.name) && inside(a->record.meta));
        } else if (auto* s = std::get_if<PushPullState>(&m)) {
            // Copied because s is const and next advances the entries object.
            PushPullEntries entries = s->entries;
            while (auto e = entries.next()) EXPECT_TRUE(inside(e->record.name) && inside(e->record.meta));
        }
    }
}

TEST(Address, WireFormAndDroppedIpv6Extras) {
    Bytes out;
    encode_address(out, test_support::v4(10, 0, 0, 1, 7946));
    // Tag 04, the four address bytes, then port 7946 as 1f0a with the high byte first: 7 bytes,
    // which address_size also reports.
    EXPECT_EQ(to_hex(out), "040a0000011f0a");
    EXPECT_EQ(address_size(test_support::v4(1, 2, 3, 4, 5)), 7u);

    // Flow label and scope id do not travel; the decoded address has them 0.
    const SocketAddress with_extras = test_support::v6(0x42, 443, 12345, 7);
    out.clear();
    encode_address(out, with_extras);
    EXPECT_EQ(to_hex(out),
              "0620010db8000000000000000000000042"
              "01bb");
    // 19 bytes = one tag byte, 16 address bytes and two port bytes. Port 443 appears as 01bb.
    EXPECT_EQ(address_size(with_extras), 19u);
    Cursor in(out);
    auto decoded = decode_address(in);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(decoded->family, SocketAddress::Family::V6);
    EXPECT_EQ(decoded->flow_info, 0u);
    EXPECT_EQ(decoded->scope_id, 0u);
    // same_endpoint holds even though flow info and scope id differ, so it does not compare those
    // fields.
    EXPECT_TRUE(decoded->same_endpoint(with_extras));
}

// Walks each body field by field: every field's own failure shows up at its
// place, and bytes after the last field are ignored.
TEST(DecodeMessage, ChecksEachFieldInOrder) {
    using K = PacketErrorKind;
    const std::string v4addr = "040a0000011f0a";
    const std::string v6addr = "0620010db8000000000000000000000001 1f0a";
    // rec is four incarnation bytes, a one-byte name with its length, and the seven-byte address:
    // 13 bytes in all.
    const std::string rec = "00000007 0161 " + v4addr;      // up to the meta length
    // The 16 record bytes are rec (13), a zero meta length, and the two version bytes 01 and 02.
    const std::string entry = "11 00 " + rec + " 00 0102";  // E = 17: state + 16-byte record
    // Each case holds a label, the message type byte, the body hex, the meta limit, and the
    // expected error kind, or nullopt when decoding must succeed.
    const std::vector<std::tuple<std::string, std::uint8_t, std::string, std::uint64_t, std::optional<K>>> cases = {
        {"ping: seq cut", 1, "000000", 64, K::Truncated},
        {"ping: no target length", 1, "00000001", 64, K::MalformedVarint},
        {"ping: target length non-minimal", 1, "00000001 8000", 64, K::MalformedVarint},
        {"ping: target past the body", 1, "00000001 05 6162", 64, K::LengthOverrun},
        {"ping: overlong utf-8 target", 1, "00000001 02 c0af 0162 " + v4addr, 64, K::InvalidNodeId},
        {"ping: no source length", 1, "00000001 0161", 64, K::MalformedVarint},
        {"ping: no address tag", 1, "00000001 0161 0162", 64, K::Truncated},
        {"ping: tag 0", 1, "00000001 0161 0162 00 0a0000011f0a", 64, K::InvalidAddress},
        {"ping: no port", 1, "00000001 0161 0162 040a000001", 64, K::Truncated},
        {"ping: half a port", 1, "00000001 0161 0162 040a0000011f", 64, K::Truncated},
        {"ping: v6", 1, "00000001 0161 0162 " + v6addr, 64, std::nullopt},
        {"ping: tail ignored", 1, "00000001 0161 0162 " + v4addr + " ffff", 64, std::nullopt},
        {"indirect: no nack byte", 2, "00000002 0178 " + v4addr + v6addr, 64, K::Truncated},
        {"indirect: requester tag 0", 2, "00000002 0178 " + v4addr + " 00", 64, K::InvalidAddress},
        {"indirect: tail ignored", 2, "00000002 0178 " + v4addr + v4addr + " 01 ee", 64, std::nullopt},
        {"ack: empty", 3, "", 64, K::Truncated},
        {"nack: 3 bytes", 4, "000001", 64, K::Truncated},
        {"nack: 4 bytes", 4, "00000001", 64, std::nullopt},
        {"suspect: no from", 6, "00000003 016d", 64, K::MalformedVarint},
        {"dead: seq cut", 7, "000000", 64, K::Truncated},
        {"dead: 1 generation byte", 7, "00000003 016d 0166 01", 64, K::Truncated},
        {"dead: 7 generation bytes", 7, "00000003 016d 0166 00000000000001", 64, K::Truncated},
        {"alive: incarnation cut", 5, "000000", 64, K::Truncated},
        {"alive: no meta length", 5, rec, 64, K::MalformedVarint},
        {"alive: meta past the body", 5, rec + " 03 6d6d", 64, K::LengthOverrun},
        {"alive: meta above the limit", 5, rec + " 03 6d6d6d 0102", 2, K::MetadataTooLarge},
        {"alive: meta at the limit", 5, rec + " 03 6d6d6d 0102", 3, std::nullopt},
        {"alive: no versions", 5, rec + " 00", 64, K::Truncated},
        {"alive: one version byte", 5, rec + " 00 01", 64, K::Truncated},
        {"alive: versions 0 0", 5, rec + " 00 0000", 64, K::InvalidVersionRange},
        {"alive: versions 2 1", 5, rec + " 00 0201", 64, K::InvalidVersionRange},
        {"alive: versions 255 255", 5, rec + " 00 ffff", 64, std::nullopt},
        {"alive: 1 generation byte", 5, rec + " 00 0102 01", 64, K::Truncated},
        {"alive: generation and tail", 5, rec + " 00 0102 0000000000000009 ffff", 64, std::nullopt},
        {"push-pull: empty", 8, "", 64, K::Truncated},
        {"push-pull: no count", 8, "00", 64, K::MalformedVarint},
        {"push-pull: count above the bytes left", 8, "00 03 0000", 64, K::LengthOverrun},
        {"push-pull: count 1, nothing left", 8, "01 01", 64, K::LengthOverrun},
        {"push-pull: entry past the body", 8, "00 01 05 000000", 64, K::LengthOverrun},
        {"push-pull: entry of the state only", 8, "00 01 01 00", 64, K::Truncated},
        {"push-pull: entry's record fails", 8, "00 01 11 00 " + rec + " 00 0201", 64, K::InvalidVersionRange},
        {"push-pull: entry's meta above the limit", 8, "00 01 12 00 " + rec + " 01 6d 0102", 0, K::MetadataTooLarge},
        {"push-pull: second entry missing", 8, "00 02 " + entry, 64, K::MalformedVarint},
        {"push-pull: two entries", 8, "00 02 " + entry + entry, 64, std::nullopt},
        {"push-pull: 2 bytes beyond a record", 8, "00 01 13 00 " + rec + " 00 0102 ffff", 64, K::Truncated},
        {"push-pull: tail after the entries", 8, "00 01 " + entry + " ffff", 64, std::nullopt},
    };
    // The meta limit is inclusive: a three-byte meta fails with limit 2 but passes with limit 3. A
    // generation must be all eight bytes, so 1 or 7 of them fail as Truncated.
    for (const auto& [what, type, hex, meta_limit, error] : cases) {
        SCOPED_TRACE(what);
        Bytes body = from_hex(hex);
        auto decoded = decode_message(type, body, meta_limit);
        if (error) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().kind, *error) << decoded.error().text();
        } else {
            // On success the result must be a Message rather than UnknownType, and of the
            // requested type.
            ASSERT_TRUE(decoded.ok()) << decoded.error().text();
            ASSERT_TRUE(std::holds_alternative<Message>(*decoded));
            EXPECT_EQ(message_type(std::get<Message>(*decoded)), type);
        }
    }
}

// A body cut short never decodes as a shorter message; the one exception is
// a whole optional generation cut away.
TEST(DecodeMessage, EveryStrictPrefixOfABodyFails) {
    Arena arena;
    for (const Message& m : test_support::sample_messages(arena)) {
        if (std::holds_alternative<Ack>(m) || std::holds_alternative<Nack>(m)) continue;
        Bytes payload;
        encode_messages(payload, std::span(&m, 1));
        // The body is the last encoded_len bytes, after the count varint, the type byte and the
        // length varint.
        ByteView body = ByteView(payload).subspan(payload.size() - encoded_len(m));
        // Optional generations end a body legitimately when cut away whole.
        std::size_t gen_cut = body.size();
        // Generations take eight bytes, so gen_cut is the one prefix length that ends just before
        // a present generation and legitimately decodes.
        if (auto* a = std::get_if<Alive>(&m); a && a->record.generation) gen_cut -= 8;
        if (auto* s = std::get_if<Suspect>(&m); s && s->generation) gen_cut -= 8;
        if (auto* d = std::get_if<Dead>(&m); d && d->generation) gen_cut -= 8;
        for (std::size_t n = 0; n < body.size(); ++n) {
            if (n == gen_cut) continue;
            // kRoomy.meta is far above any sample's metadata, so each failure here comes from
            // truncation and not from the limit.
            auto decoded = decode_message(message_type(m), body.first(n), kRoomy.meta);
            EXPECT_FALSE(decoded.ok()) << "type " << int(message_type(m)) << " cut to " << n << " of " << body.size();
        }
    }
}

TEST(DecodeMessage, GenerationFieldsAndIgnoredTails) {
    // Incarnation 3, a one-byte member and a one-byte from each with its length, an eight-byte
    // generation, then four bytes that are ignored.
    Bytes body = from_hex("00000003 016d 0166 0000000000000102 aabbccdd");
    auto decoded = decode_message(6, body, 0);
    ASSERT_TRUE(decoded.ok());
    const auto& s = std::get<Suspect>(std::get<Message>(*decoded));
    EXPECT_EQ(s.incarnation, 3u);
    EXPECT_EQ(str(s.member), "m");
    EXPECT_EQ(str(s.from), "f");
    EXPECT_EQ(s.generation, 0x102u);

    // An entry longer than its record: the extra bytes are the generation,
    // then ignored.
    body = from_hex("01 01 1b 03 00000007 0161 040a0000011f0a 00 0102 0000000000000005 abcd");
    // The leading 01 is the join flag and the next 01 the entry count. Entry length 0x1b = 27:
    // state, 13 record bytes, meta length and two version bytes make 17, the generation brings it
    // to 25, and two ignored bytes make 27.
    decoded = decode_message(8, body, 0);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    const auto& pp = std::get<PushPullState>(std::get<Message>(*decoded));
    EXPECT_TRUE(pp.join);
    auto entries = drain(pp.entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, MemberState::Left);
    EXPECT_EQ(entries[0].record.generation, 5u);
    EXPECT_EQ(entries[0].record.version_max, 2u);
}

TEST(DecodeMessage, UnknownTypesAreNotErrorsWhateverTheBody) {
    // Types 1 to 8 are the ones decoded in ChecksEachFieldInOrder. These values fall outside that
    // range and come back as UnknownType for an empty, one-byte or five-byte body alike.
    for (int type : {0, 9, 10, 128, 255}) {
        for (const char* hex : {"", "ff", "0000000000"}) {
            Bytes body = from_hex(hex);
            auto decoded = decode_message(static_cast<std::uint8_t>(type), body, 0);
            ASSERT_TRUE(decoded.ok()) << type;
            EXPECT_TRUE(std::holds_alternative<UnknownType>(*decoded)) << type;
        }
    }
}

TEST(ValidatePayload, RejectionsInOrder) {
    using K = PacketErrorKind;
    struct Case {
        const char* what;
        const char* hex;
        K error;
    };
    // A count n needs at least 2n bytes, one type byte and one length byte per message. Count 2
    // over 4 bytes therefore passes that check and then fails on the empty Ack bodies.
    const Case cases[] = {
        // Twice the count, taken in 32 bits, would wrap to 0 and pass.
        {"count 2^31 with 2 bytes", "8080808008 0300", K::LengthOverrun},
        {"count 2^32-1 with 2 bytes", "ffffffff0f 0300", K::LengthOverrun},
        {"count 2 with exactly 4 bytes", "02 0300 0300", K::Truncated},  // past the count check, empty Acks
        {"malformed count", "80", K::MalformedVarint},
        {"body length cut", "01 03 80", K::MalformedVarint},
        {"unknown type still needs its length", "01 09 05 0000", K::LengthOverrun},
        {"first failure wins", "02 08 01 02 03 00", K::InvalidBoolean},
        {"unknown type then trailing byte", "01 00 00 ff", K::TrailingBytes},
    };
    // In the first-failure case, the push-pull join byte 02 is rejected before anything after it
    // is read. In the last case, count 1 is used up by the unknown message, so the leftover ff is
    // TrailingBytes.
    for (const Case& c : cases) {
        Bytes payload = from_hex(c.hex);
        auto v = validate_payload(payload, kRoomy);
        ASSERT_FALSE(v.ok()) << c.what;
        EXPECT_EQ(v.error().kind, c.error) << c.what << ": " << v.error().text();
    }
}

TEST(ValidatePayload, SkipsUnknownTypesAndKeepsTheOthersInOrder) {
    // Count 5: Ack 1, unknown type c8 with two bytes, Nack 2, unknown type 00 with an empty body,
    // and an Ack whose five-byte body carries seq 3 plus one ignored byte.
    Bytes payload = from_hex("05 03 04 00000001  c8 02 ffff  04 04 00000002  00 00  03 05 0000000300");
    auto v = validate_payload(payload, kRoomy);
    ASSERT_TRUE(v.ok()) << v.error().text();
    // count() includes the skipped unknown messages, while next yields only the three known ones.
    EXPECT_EQ(v->count(), 5u);
    EXPECT_EQ(v->unknown(), 2u);
    std::vector<Message> got = drain(*v);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<Ack>(got[0]).seq, 1u);
    EXPECT_EQ(std::get<Nack>(got[1]).seq, 2u);
    EXPECT_EQ(std::get<Ack>(got[2]).seq, 3u);
}

// Iteration decodes again with the meta limit the payload was validated with.
TEST(ValidatePayload, KeepsTheMetaLimitForIteration) {
    Arena arena;
    const Message alive = Alive{test_support::record(arena, "n", test_support::v4(1, 2, 3, 4, 5), 10)};
    Bytes payload;
    encode_messages(payload, std::span(&alive, 1));

    // The record holds 10 bytes of metadata, so a limit of 9 rejects it and the inclusive limit of
    // 10 accepts it.
    EXPECT_EQ(validate_payload(payload, {1400, 1400, 9}).error().kind, PacketErrorKind::MetadataTooLarge);
    auto v = validate_payload(payload, {1400, 1400, 10});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->limits().meta, 10u);
    auto m = v->next();
    ASSERT_TRUE(m.has_value());
    expect_same_message(*m, alive);
}

// A payload that was never validated: messages that fail to decode are
// passed over, and a count beyond the bytes simply ends early.
TEST(ValidatedPayloadNext, SkipsFaultsInUnvalidatedBytes) {
    Bytes bytes = from_hex("03 03 000000  04 04 00000009  06 00");
    // Built straight from message bytes with no count prefix, with a claimed count of 7. The Ack's
    // 3-byte body is too short and is passed over, the Nack yields seq 9, the empty Suspect body
    // fails, and the count then runs past the bytes, so next returns empty.
    ValidatedPayload p(bytes, kRoomy, 7, 0);
    auto first = p.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<Nack>(*first).seq, 9u);
    EXPECT_FALSE(p.next());

    // Ack seq 1 and then one stray byte. The second counted message cannot be framed, so iteration
    // ends after one.
    Bytes one_stray = from_hex("03 04 00000001 ff");
    ValidatedPayload q(one_stray, kRoomy, 2, 0);
    ASSERT_TRUE(q.next().has_value());
    EXPECT_FALSE(q.next());
}

TEST(PushPullEntries, OutgoingYieldsTheVectorInOrder) {
    Arena arena;
    std::vector<PushPullEntry> v{
        {MemberState::Dead, test_support::record(arena, "x", test_support::v4(1, 1, 1, 1, 1))},
        {MemberState::Alive, test_support::record(arena, "y", test_support::v6(2, 2))},
    };
    // count() reports how many entries remain and drops by one with each next.
    PushPullEntries entries(v);
    EXPECT_EQ(entries.count(), 2u);
    auto a = entries.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, MemberState::Dead);
    EXPECT_EQ(str(a->record.name), "x");
    EXPECT_EQ(entries.count(), 1u);
    auto b = entries.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(str(b->record.name), "y");
    EXPECT_EQ(entries.count(), 0u);
    EXPECT_FALSE(entries.next());
}

TEST(PushPullEntries, DecodedFormEndsAtTheFirstFault) {
    const std::string rec = "00000007 0161 040a0000011f0a";
    // Entry states are 01, 00 and 00. The second entry carries a one-byte meta, which the limit of
    // 0 passed below rejects.
    Bytes body = from_hex("11 01 " + rec + " 00 0102  12 00 " + rec + " 01 6d 0102  11 00 " + rec + " 00 0102");
    // The second entry's meta is above this limit.
    PushPullEntries entries = PushPullEntries::decoded(3, 0, body);
    // count() gives the declared count, 3, even though decoding will stop after the first entry.
    EXPECT_EQ(entries.count(), 3u);
    auto first = entries.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, MemberState::Suspect);
    // After an entry fails, iteration stays ended instead of skipping ahead to the third entry.
    EXPECT_FALSE(entries.next());
    EXPECT_FALSE(entries.next());

    // With room for the meta, all three come out.
    EXPECT_EQ(drain(PushPullEntries::decoded(3, 1, body)).size(), 3u);
}

}  // namespace
}  // namespace corvane::proto
