// Payload validation and iteration against a plain walk of the payload, and
// every decoded message against its own re-encoding.
//
// Input: one byte that sets the metadata limit (4 times its value), then the
// payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/bytes.hpp"
#include "proto/cursor.hpp"
#include "proto/message.hpp"
#include "proto/packet_error.hpp"
#include "proto/varint.hpp"
#include "support/check.hpp"
#include "support/messages.hpp"
#include "support/reference.hpp"

using namespace corvane::proto;
using corvane::fuzz::check_decoded;
using corvane::fuzz::check_reencoding;
using corvane::fuzz::messages_equal;

namespace {

struct Framed {
    std::uint8_t type;
    ByteView body;
};

// The known-type messages of a payload that is already known to be sound,
// found without the library's decoder.
std::vector<Framed> walk(ByteView payload, std::uint32_t& count) {
    namespace ref = corvane::fuzz::reference;
    std::vector<Framed> known;
    std::size_t pos = 0;
    std::optional<std::uint32_t> n = ref::read_varint(payload, pos);
    FUZZ_CHECK(n.has_value());
    count = *n;
    for (std::uint32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(pos < payload.size());
        const std::uint8_t type = payload[pos++];
        std::optional<std::uint32_t> len = ref::read_varint(payload, pos);
        FUZZ_CHECK(len.has_value() && *len <= payload.size() - pos);
        if (type >= 1 && type <= 8) known.push_back({type, payload.subspan(pos, *len)});
        pos += *len;
    }
    FUZZ_CHECK(pos == payload.size());
    return known;
}

bool is_payload_error(PacketErrorKind k) {
    switch (k) {
        case PacketErrorKind::Truncated:
        case PacketErrorKind::MalformedVarint:
        case PacketErrorKind::LengthOverrun:
        case PacketErrorKind::NoMessages:
        case PacketErrorKind::TrailingBytes:
        case PacketErrorKind::InvalidNodeId:
        case PacketErrorKind::InvalidAddress:
        case PacketErrorKind::InvalidMemberState:
        case PacketErrorKind::InvalidBoolean:
        case PacketErrorKind::InvalidVersionRange:
        case PacketErrorKind::MetadataTooLarge:
            return true;
        default:
            return false;
    }
}

// Iterating bytes that were never validated must stay inside them and yield
// only messages that decode soundly; a fault just ends or skips.
void iterate_unvalidated(ByteView payload, const PacketLimits& limits) {
    std::size_t pos = 0;
    const std::uint32_t count = corvane::fuzz::reference::read_varint(payload, pos).value_or(0xFFFFFFFFu);
    const ByteView rest = payload.subspan(pos);

    ValidatedPayload raw(rest, limits, count, 0);
    std::size_t steps = 0;
    while (std::optional<Message> m = raw.next()) {
        check_decoded(*m, payload, limits.meta);
        FUZZ_CHECK(++steps <= payload.size());
    }

    PushPullEntries entries = PushPullEntries::decoded(count, limits.meta, rest);
    steps = 0;
    while (std::optional<PushPullEntry> e = entries.next()) {
        FUZZ_CHECK(static_cast<std::uint8_t>(e->state) <= 3);
        corvane::fuzz::check_decoded_record(e->record, payload, limits.meta);
        FUZZ_CHECK(++steps <= payload.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const PacketLimits limits{1400, 1u << 23, std::uint64_t{data[0]} * 4};
    const ByteView payload(data + 1, size - 1);

    auto result = validate_payload(payload, limits);
    const auto canonical = corvane::fuzz::reference::canonical_payload(payload, limits.meta);
    if (!result.ok()) {
        FUZZ_CHECK(is_payload_error(result.error().kind));
        const auto* fault = std::get_if<PacketErrorKind>(&canonical);
        FUZZ_CHECK(fault != nullptr && *fault == result.error().kind);
        FUZZ_CHECK(result.error().value == 0);
        iterate_unvalidated(payload, limits);
        return 0;
    }
    ValidatedPayload validated = result.value();
    FUZZ_CHECK(validated.count() >= 1);
    FUZZ_CHECK(validated.unknown() <= validated.count());
    FUZZ_CHECK(validated.limits().meta == limits.meta);

    std::uint32_t count = 0;
    const std::vector<Framed> known = walk(payload, count);
    FUZZ_CHECK(validated.count() == count);
    FUZZ_CHECK(known.size() == std::size_t{count} - validated.unknown());
    // The view starts right after the count and runs to the end.
    FUZZ_CHECK(validated.bytes().size() == payload.size() - varint_size(count));
    FUZZ_CHECK(validated.bytes().data() + validated.bytes().size() == payload.data() + payload.size());

    std::vector<Message> messages;
    while (std::optional<Message> m = validated.next()) {
        FUZZ_CHECK(messages.size() < known.size());
        const Framed& framed = known[messages.size()];
        FUZZ_CHECK(message_type(*m) == framed.type);
        check_decoded(*m, payload, limits.meta);
        // Decoding ignores what a body holds after its last field, and the
        // encoder writes the shortest form, so it can only shrink.
        FUZZ_CHECK(encoded_len(*m) <= framed.body.size());

        auto direct = decode_message(framed.type, framed.body, limits.meta);
        FUZZ_CHECK(direct.ok());
        const auto* same = std::get_if<Message>(&direct.value());
        FUZZ_CHECK(same != nullptr && messages_equal(*m, *same));

        check_reencoding(*m, limits);
        messages.push_back(*m);
    }
    FUZZ_CHECK(messages.size() == known.size());
    FUZZ_CHECK(!validated.next().has_value());
    const auto* expected = std::get_if<Bytes>(&canonical);
    FUZZ_CHECK(expected != nullptr);
    if (messages.empty()) {
        FUZZ_CHECK(*expected == Bytes{0x00});
        return 0;
    }

    // All known messages together: one payload without the unknown ones.
    Bytes out;
    encode_messages(out, messages);
    FUZZ_CHECK(out.size() == payload_size(messages));
    FUZZ_CHECK(out == *expected);
    auto again = validate_payload(out, limits);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->count() == messages.size() && again->unknown() == 0);
    for (const Message& m : messages) {
        std::optional<Message> copy = again->next();
        FUZZ_CHECK(copy.has_value() && messages_equal(m, *copy));
    }
    FUZZ_CHECK(!again->next().has_value());
    return 0;
}
