#include <algorithm>
#include "message.hpp"
#include "varint.hpp"

namespace corvane::proto {

namespace {

constexpr std::uint8_t kTypeCount = 8;

PacketError error(PacketErrorKind kind) noexcept { return PacketError(kind); }

Result<ByteView, PacketError> decode_name(Cursor& in) noexcept {
    auto len = read_varint(in);
    if (!len) return err(len.error());
    if (*len > in.remaining()) return err(error(PacketErrorKind::LengthOverrun));
    ByteView name = in.take(*len);
    if (name.empty() || name.size() > kMaxNameBytes || !is_valid_utf8(name))
        return err(error(PacketErrorKind::InvalidNodeId));
    return name;
}

// An optional u64 that ends a body: absent means 0.
Result<std::uint64_t, PacketError> decode_generation(Cursor& in) noexcept {
    if (in.empty()) return std::uint64_t{0};
    if (in.remaining() < 8) return err(error(PacketErrorKind::Truncated));
    return in.take_u64();
}

Result<bool, PacketError> decode_boolean(Cursor& in) noexcept {
    if (in.empty()) return err(error(PacketErrorKind::Truncated));
    const std::uint8_t b = in.take_u8();
    if (b > 1) return err(error(PacketErrorKind::InvalidBoolean));
    return b == 1;
}

template <class Claim>
Result<DecodedMessage, PacketError> decode_claim(Cursor& in) noexcept {
    if (in.remaining() < 4) return err(error(PacketErrorKind::Truncated));
    Claim c;
    c.incarnation = in.take_u32();
    auto member = decode_name(in);
    if (!member) return err(member.error());
    auto from = decode_name(in);
    if (!from) return err(from.error());
    auto generation = decode_generation(in);
    if (!generation) return err(generation.error());
    c.member = *member;
    c.from = *from;
    c.generation = *generation;
    return DecodedMessage(Message(c));
}

// One PushPullState entry: its length, state byte and record.
Result<PushPullEntry, PacketError> decode_entry(Cursor& in, std::uint64_t meta_limit) noexcept {
    auto len = read_varint(in);
    if (!len) return err(len.error());
    if (*len > in.remaining()) return err(error(PacketErrorKind::LengthOverrun));
    if (*len == 0) return err(error(PacketErrorKind::Truncated));
    Cursor entry(in.take(*len));
    const std::uint8_t state = entry.take_u8();
    if (state > 3) return err(error(PacketErrorKind::InvalidMemberState));
    auto record = decode_member_record(entry, meta_limit);
    if (!record) return err(record.error());
    return PushPullEntry{static_cast<MemberState>(state), *record};
}

Result<DecodedMessage, PacketError> decode_push_pull(Cursor& in, std::uint64_t meta_limit) noexcept {
    if (in.empty()) return err(error(PacketErrorKind::Truncated));
    auto join = decode_boolean(in);
    if (!join) return err(join.error());
    auto count = read_varint(in);
    if (!count) return err(count.error());
    if (*count > in.remaining()) return err(error(PacketErrorKind::LengthOverrun));
    const ByteView body = in.rest();
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto entry = decode_entry(in, meta_limit);
        if (!entry) return err(entry.error());
    }
    return DecodedMessage(Message(PushPullState{*join, PushPullEntries::decoded(*count, meta_limit, body)}));
}

}  // namespace

PushPullEntries::PushPullEntries(std::span<const PushPullEntry> outgoing) noexcept
    : outgoing_(outgoing), remaining_(static_cast<std::uint32_t>(outgoing.size())) {}

PushPullEntries PushPullEntries::decoded(std::uint32_t count, std::uint64_t meta_limit, ByteView body) noexcept {
    PushPullEntries e;
    e.is_decoded_ = true;
    e.remaining_ = count;
    e.meta_limit_ = meta_limit;
    e.body_ = Cursor(body);
    return e;
}

std::optional<PushPullEntry> PushPullEntries::next() noexcept {
    if (remaining_ == 0) return std::nullopt;
    if (!is_decoded_) {
        const PushPullEntry& e = outgoing_[outgoing_.size() - remaining_];
        --remaining_;
        return e;
    }
    --remaining_;
    auto entry = decode_entry(body_, meta_limit_);
    if (!entry) {
        remaining_ = 0;
        return std::nullopt;
    }
    return *entry;
}

Result<SocketAddress, PacketError> decode_address(Cursor& in) noexcept {
    if (in.empty()) return err(error(PacketErrorKind::Truncated));
    const std::uint8_t tag = in.take_u8();
    if (tag != 4 && tag != 6) return err(error(PacketErrorKind::InvalidAddress));
    const std::size_t n = tag == 4 ? 4 : 16;
    if (in.remaining() < n + 2) return err(error(PacketErrorKind::Truncated));
    SocketAddress a;
    a.family = tag == 4 ? SocketAddress::Family::V4 : SocketAddress::Family::V6;
    const ByteView ip = in.take(n);
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = in.take_u16();
    return a;
}

Result<MemberRecord, PacketError> decode_member_record(Cursor& in, std::uint64_t meta_limit) noexcept {
    if (in.remaining() < 4) return err(error(PacketErrorKind::Truncated));
    MemberRecord r;
    r.incarnation = in.take_u32();
    auto name = decode_name(in);
    if (!name) return err(name.error());
    r.name = *name;
    auto address = decode_address(in);
    if (!address) return err(address.error());
    r.address = *address;
    auto meta_len = read_varint(in);
    if (!meta_len) return err(meta_len.error());
    if (*meta_len > in.remaining()) return err(error(PacketErrorKind::LengthOverrun));
    if (*meta_len > meta_limit) return err(error(PacketErrorKind::MetadataTooLarge));
    r.meta = in.take(*meta_len);
    if (in.remaining() < 2) return err(error(PacketErrorKind::Truncated));
    r.version_min = in.take_u8();
    r.version_max = in.take_u8();
    if (r.version_min < 1 || r.version_min > r.version_max) return err(error(PacketErrorKind::InvalidVersionRange));
    auto generation = decode_generation(in);
    if (!generation) return err(generation.error());
    r.generation = *generation;
    return r;
}

Result<DecodedMessage, PacketError> decode_message(std::uint8_t type, ByteView body,
                                                   std::uint64_t meta_limit) noexcept {
    Cursor in(body);
    switch (type) {
        case 1: {  // Ping
            if (in.remaining() < 4) return err(error(PacketErrorKind::Truncated));
            Ping p;
            p.seq = in.take_u32();
            auto target = decode_name(in);
            if (!target) return err(target.error());
            auto source = decode_name(in);
            if (!source) return err(source.error());
            auto addr = decode_address(in);
            if (!addr) return err(addr.error());
            p.target = *target;
            p.source = *source;
            p.source_addr = *addr;
            return DecodedMessage(Message(p));
        }
        case 2: {  // IndirectPing
            if (in.remaining() < 4) return err(error(PacketErrorKind::Truncated));
            IndirectPing p;
            p.seq = in.take_u32();
            auto target = decode_name(in);
            if (!target) return err(target.error());
            auto target_addr = decode_address(in);
            if (!target_addr) return err(target_addr.error());
            auto requester = decode_address(in);
            if (!requester) return err(requester.error());
            auto nack = decode_boolean(in);
            if (!nack) return err(nack.error());
            p.target = *target;
            p.target_addr = *target_addr;
            p.requester = *requester;
            p.nack = *nack;
            return DecodedMessage(Message(p));
        }
        case 3:
        case 4: {  // Ack, Nack
            if (in.remaining() < 4) return err(error(PacketErrorKind::Truncated));
            const std::uint32_t seq = in.take_u32();
            return type == 3 ? DecodedMessage(Message(Ack{seq})) : DecodedMessage(Message(Nack{seq}));
        }
        case 5: {  // Alive
            auto record = decode_member_record(in, meta_limit);
            if (!record) return err(record.error());
            return DecodedMessage(Message(Alive{*record}));
        }
        case 6:
            return decode_claim<Suspect>(in);
        case 7:
            return decode_claim<Dead>(in);
        case 8:
            return decode_push_pull(in, meta_limit);
        default:
            static_assert(kTypeCount == std::variant_size_v<Message>);
            return DecodedMessage(UnknownType{});
    }
}

namespace {

// Reads one message's type byte and body, as validation and iteration both
// need; the body is still to be decoded.
struct Framed {
    std::uint8_t type;
    ByteView body;
};

Result<Framed, PacketError> take_framed(Cursor& in) noexcept {
    if (in.empty()) return err(error(PacketErrorKind::Truncated));
    if (in.remaining() == 1) return err(error(PacketErrorKind::MalformedVarint));
    const std::uint8_t type = in.take_u8();
    auto len = read_varint(in);
    if (!len) return err(len.error());
    if (*len > in.remaining()) return err(error(PacketErrorKind::LengthOverrun));
    return Framed{type, in.take(*len)};
}

}  // namespace

Result<ValidatedPayload, PacketError> validate_payload(ByteView payload, const PacketLimits& limits) noexcept {
    Cursor in(payload);
    auto count = read_varint(in);
    if (!count) return err(count.error());
    if (*count == 0) return err(error(PacketErrorKind::NoMessages));
    if (in.remaining() < 2 * std::uint64_t{*count}) return err(error(PacketErrorKind::LengthOverrun));
    const ByteView messages = in.rest();
    std::uint32_t unknown = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto framed = take_framed(in);
        if (!framed) return err(framed.error());
        auto decoded = decode_message(framed->type, framed->body, limits.meta);
        if (!decoded) return err(decoded.error());
        if (std::holds_alternative<UnknownType>(*decoded)) ++unknown;
    }
    if (!in.empty()) return err(error(PacketErrorKind::TrailingBytes));
    return ValidatedPayload(messages, limits, *count, unknown);
}

std::optional<Message> ValidatedPayload::next() noexcept {
    while (remaining_ > 0 && rest_.remaining() >= 2) {
        --remaining_;
        auto framed = take_framed(rest_);
        if (!framed) break;
        auto decoded = decode_message(framed->type, framed->body, limits_.meta);
        if (decoded && std::holds_alternative<Message>(*decoded)) return std::get<Message>(*decoded);
    }
    remaining_ = 0;
    return std::nullopt;
}

}  // namespace corvane::proto
