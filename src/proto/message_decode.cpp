#include <cstring>

#include "message.hpp"
#include "varint.hpp"

namespace corvane::proto {

namespace {

constexpr std::uint8_t kTypeCount = 8;

// Every reader below decodes straight into its destination and returns only
// what went wrong, if anything: two bytes in a register rather than a Result
// holding a copy of the value, which the layers above would copy again.
using Fault = std::optional<PacketErrorKind>;
constexpr Fault kFine = std::nullopt;

// Makes `m` hold a T. The readers assign every field of it, so a T already
// there is taken as it is rather than reset first.
template <class T>
T& become(Message& m) noexcept {
    if (T* held = std::get_if<T>(&m)) return *held;
    return m.emplace<T>();
}

// The readers are small and called from several places each, so GCC would
// keep them out of line, and the cursor in memory between them; inlined, it
// stays in registers for a whole message.
[[gnu::always_inline]] inline Fault take_name(Cursor& in, ByteView& name) noexcept {
    std::uint32_t len;
    if (!take_varint(in, len)) return PacketErrorKind::MalformedVarint;
    if (len > in.remaining()) return PacketErrorKind::LengthOverrun;
    name = in.take(len);
    if (len == 0 || len > kMaxNameBytes || !(is_ascii(name) || is_valid_utf8(name)))
        return PacketErrorKind::InvalidNodeId;
    return kFine;
}

// An optional u64 that ends a body: absent means 0.
[[gnu::always_inline]] inline Fault take_generation(Cursor& in, std::uint64_t& generation) noexcept {
    if (in.empty()) {
        generation = 0;
        return kFine;
    }
    if (in.remaining() < 8) return PacketErrorKind::Truncated;
    generation = in.take_u64();
    return kFine;
}

[[gnu::always_inline]] inline Fault take_boolean(Cursor& in, bool& value) noexcept {
    if (in.empty()) return PacketErrorKind::Truncated;
    const std::uint8_t b = in.take_u8();
    if (b > 1) return PacketErrorKind::InvalidBoolean;
    value = b == 1;
    return kFine;
}

[[gnu::always_inline]] inline Fault take_address(Cursor& in, SocketAddress& a) noexcept {
    if (in.empty()) return PacketErrorKind::Truncated;
    const std::uint8_t tag = in.take_u8();
    if (tag != 4 && tag != 6) return PacketErrorKind::InvalidAddress;
    const std::size_t n = tag == 4 ? 4 : 16;
    if (in.remaining() < n + 2) return PacketErrorKind::Truncated;
    // The wire carries neither the flow label nor the scope id.
    a = SocketAddress{};
    if (tag == 4) {
        a.family = SocketAddress::Family::V4;
        std::memcpy(a.ip.data(), in.take(4).data(), 4);
    } else {
        a.family = SocketAddress::Family::V6;
        std::memcpy(a.ip.data(), in.take(16).data(), 16);
    }
    a.port = in.take_u16();
    return kFine;
}

[[gnu::always_inline]] inline Fault take_record(Cursor& in, std::uint64_t meta_limit, MemberRecord& r) noexcept {
    if (in.remaining() < 4) return PacketErrorKind::Truncated;
    r.incarnation = in.take_u32();
    if (auto f = take_name(in, r.name)) return f;
    if (auto f = take_address(in, r.address)) return f;
    std::uint32_t meta_len;
    if (!take_varint(in, meta_len)) return PacketErrorKind::MalformedVarint;
    if (meta_len > in.remaining()) return PacketErrorKind::LengthOverrun;
    if (meta_len > meta_limit) return PacketErrorKind::MetadataTooLarge;
    r.meta = in.take(meta_len);
    if (in.remaining() < 2) return PacketErrorKind::Truncated;
    r.version_min = in.take_u8();
    r.version_max = in.take_u8();
    if (r.version_min < 1 || r.version_min > r.version_max) return PacketErrorKind::InvalidVersionRange;
    return take_generation(in, r.generation);
}

template <class Claim>
[[gnu::always_inline]] inline Fault take_claim(Cursor& in, Claim& c) noexcept {
    if (in.remaining() < 4) return PacketErrorKind::Truncated;
    c.incarnation = in.take_u32();
    if (auto f = take_name(in, c.member)) return f;
    if (auto f = take_name(in, c.from)) return f;
    return take_generation(in, c.generation);
}

// One PushPullState entry: its length, state byte and record.
Fault take_entry(Cursor& in, std::uint64_t meta_limit, PushPullEntry& e) noexcept {
    std::uint32_t len;
    if (!take_varint(in, len)) return PacketErrorKind::MalformedVarint;
    if (len > in.remaining()) return PacketErrorKind::LengthOverrun;
    if (len == 0) return PacketErrorKind::Truncated;
    Cursor entry(in.take(len));
    const std::uint8_t state = entry.take_u8();
    if (state > 3) return PacketErrorKind::InvalidMemberState;
    e.state = static_cast<MemberState>(state);
    return take_record(entry, meta_limit, e.record);
}

Fault take_push_pull(Cursor& in, std::uint64_t meta_limit, PushPullState& p) noexcept {
    if (auto f = take_boolean(in, p.join)) return f;
    std::uint32_t count;
    if (!take_varint(in, count)) return PacketErrorKind::MalformedVarint;
    if (count > in.remaining()) return PacketErrorKind::LengthOverrun;
    const ByteView body = in.rest();
    // Checked whole here; the entries are decoded again, one at a time, by
    // whoever iterates them.
    PushPullEntry scratch;
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto f = take_entry(in, meta_limit, scratch)) return f;
    p.entries = PushPullEntries::decoded(count, meta_limit, body);
    return kFine;
}

// Whether a message is decoded into a Message or only checked.
enum class Mode : bool { Check, Decode };

// Runs `read` on the T that `out` is made to hold or, when only checking, on
// a local that is dropped: validation needs only the verdict, and with the
// readers inlined the compiler drops the stores into it and keeps the checks.
template <class T, Mode kMode, class Read>
[[gnu::always_inline]] inline Fault read_into(Message* out, Read&& read) noexcept {
    if constexpr (kMode == Mode::Decode) {
        return read(become<T>(*out));
    } else {
        T dropped;
        return read(dropped);
    }
}

// Decodes a body into `*out`, or with Mode::Check only checks it (`out` is
// then unused). `known` is false for a type this version does not know,
// which is not a fault; `out` is then left as it was.
template <Mode kMode>
[[gnu::always_inline]] inline Fault take_message(std::uint8_t type, ByteView body, std::uint64_t meta_limit,
                                                 Message* out, bool& known) noexcept {
    static_assert(kTypeCount == std::variant_size_v<Message>);
    Cursor in(body);
    known = true;
    switch (type) {
        case 1:
            if (in.remaining() < 4) return PacketErrorKind::Truncated;
            return read_into<Ping, kMode>(out, [&in](Ping& p) {
                p.seq = in.take_u32();
                if (auto f = take_name(in, p.target)) return f;
                if (auto f = take_name(in, p.source)) return f;
                return take_address(in, p.source_addr);
            });
        case 2:
            if (in.remaining() < 4) return PacketErrorKind::Truncated;
            return read_into<IndirectPing, kMode>(out, [&in](IndirectPing& p) {
                p.seq = in.take_u32();
                if (auto f = take_name(in, p.target)) return f;
                if (auto f = take_address(in, p.target_addr)) return f;
                if (auto f = take_address(in, p.requester)) return f;
                return take_boolean(in, p.nack);
            });
        case 3:
            if (in.remaining() < 4) return PacketErrorKind::Truncated;
            return read_into<Ack, kMode>(out, [&in](Ack& a) {
                a.seq = in.take_u32();
                return kFine;
            });
        case 4:
            if (in.remaining() < 4) return PacketErrorKind::Truncated;
            return read_into<Nack, kMode>(out, [&in](Nack& n) {
                n.seq = in.take_u32();
                return kFine;
            });
        case 5:
            return read_into<Alive, kMode>(out, [&](Alive& a) { return take_record(in, meta_limit, a.record); });
        case 6:
            return read_into<Suspect, kMode>(out, [&in](Suspect& c) { return take_claim(in, c); });
        case 7:
            return read_into<Dead, kMode>(out, [&in](Dead& c) { return take_claim(in, c); });
        case 8:
            return read_into<PushPullState, kMode>(out,
                                                   [&](PushPullState& p) { return take_push_pull(in, meta_limit, p); });
        default:
            known = false;
            return kFine;
    }
}

// Reads one message's type byte and body, as validation and iteration both
// need; the body is still to be decoded.
struct Framed {
    std::uint8_t type = 0;
    ByteView body;
};

[[gnu::always_inline]] inline Fault take_framed(Cursor& in, Framed& framed) noexcept {
    if (in.empty()) return PacketErrorKind::Truncated;
    if (in.remaining() == 1) return PacketErrorKind::MalformedVarint;
    framed.type = in.take_u8();
    std::uint32_t len;
    if (!take_varint(in, len)) return PacketErrorKind::MalformedVarint;
    if (len > in.remaining()) return PacketErrorKind::LengthOverrun;
    framed.body = in.take(len);
    return kFine;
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
    std::optional<PushPullEntry> entry;
    if (remaining_ == 0) return entry;
    if (!is_decoded_) {
        entry = outgoing_[outgoing_.size() - remaining_];
        --remaining_;
        return entry;
    }
    --remaining_;
    entry.emplace();
    if (take_entry(body_, meta_limit_, *entry)) {
        remaining_ = 0;
        entry.reset();
    }
    return entry;
}

Result<SocketAddress, PacketError> decode_address(Cursor& in) noexcept {
    SocketAddress a;
    if (auto f = take_address(in, a)) return err(PacketError(*f));
    return a;
}

Result<MemberRecord, PacketError> decode_member_record(Cursor& in, std::uint64_t meta_limit) noexcept {
    MemberRecord r;
    if (auto f = take_record(in, meta_limit, r)) return err(PacketError(*f));
    return r;
}

Result<DecodedMessage, PacketError> decode_message(std::uint8_t type, ByteView body,
                                                   std::uint64_t meta_limit) noexcept {
    Message m;
    bool known;
    if (auto f = take_message<Mode::Decode>(type, body, meta_limit, &m, known)) return err(PacketError(*f));
    if (!known) return DecodedMessage(UnknownType{});
    return DecodedMessage(m);
}

Result<ValidatedPayload, PacketError> validate_payload(ByteView payload, const PacketLimits& limits) noexcept {
    Cursor in(payload);
    std::uint32_t count;
    if (!take_varint(in, count)) return err(PacketError(PacketErrorKind::MalformedVarint));
    if (count == 0) return err(PacketError(PacketErrorKind::NoMessages));
    if (in.remaining() < 2 * std::uint64_t{count}) return err(PacketError(PacketErrorKind::LengthOverrun));
    const ByteView messages = in.rest();
    std::uint32_t unknown = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Framed framed;
        if (auto f = take_framed(in, framed)) return err(PacketError(*f));
        // Only checked: iteration decodes it again from the same bytes.
        bool known;
        if (auto f = take_message<Mode::Check>(framed.type, framed.body, limits.meta, nullptr, known))
            return err(PacketError(*f));
        if (!known) ++unknown;
    }
    if (!in.empty()) return err(PacketError(PacketErrorKind::TrailingBytes));
    return ValidatedPayload(messages, limits, count, unknown);
}

std::optional<Message> ValidatedPayload::next() noexcept {
    // One object for every return, so that it is built in the caller's slot.
    std::optional<Message> out(std::in_place);
    while (remaining_ > 0 && rest_.remaining() >= 2) {
        --remaining_;
        Framed framed;
        if (take_framed(rest_, framed)) break;
        bool known;
        if (!take_message<Mode::Decode>(framed.type, framed.body, limits_.meta, &*out, known) && known) return out;
    }
    remaining_ = 0;
    out.reset();
    return out;
}

}  // namespace corvane::proto
