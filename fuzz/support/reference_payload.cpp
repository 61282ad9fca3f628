/*
 * Models payload validation and canonical re-encoding apart from the library. canonical_payload
 * reads the message count, then frames each message as a type byte, a varint length and a body. It
 * skips types outside 1 to 8 and hands each known body to canonical_body, which drives a Reader
 * through that type's fields in order. Reader copies each field to its output, rewrites length
 * prefixes, drops zero generations and any bytes after the last field, and keeps only the first
 * fault. The result is the re-encoded payload, counting only known messages, or that first fault.
 */
#include <vector>

#include "reference.hpp"

namespace corvane::fuzz::reference {

namespace {

using proto::Bytes;
using proto::ByteView;
using Kind = proto::PacketErrorKind;

// Seven bits per byte, lowest first, with the high bit set on every byte but the last. For
// example, 300 becomes 0xAC 0x02.
void write_varint(Bytes& out, std::uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a body and writes its canonical form; the first fault wins.
class Reader {
public:
    Reader(ByteView in, Bytes& out) : in_(in), out_(out) {}

    std::optional<Kind> fault() const { return fault_; }
    std::size_t remaining() const { return in_.size() - pos_; }

    void u32() {
        // Each field method returns at once after a fault, so the field sequence in canonical_body
        // can run unconditionally.
        if (fault_) return;
        if (remaining() < 4) return fail(Kind::Truncated);
        copy(4);
    }
    std::optional<std::uint32_t> varint() {
        if (fault_) return std::nullopt;
        auto v = read_varint(in_, pos_);
        if (!v) fail(Kind::MalformedVarint);
        return v;
    }
    // The length is checked against the body before the name rules. The bytes must be 1 to 64
    // bytes of UTF-8, and the length is written back ahead of them.
    void name() {
        auto len = varint();
        if (!len) return;
        if (*len > remaining()) return fail(Kind::LengthOverrun);
        const ByteView bytes = in_.subspan(pos_, *len);
        if (bytes.empty() || bytes.size() > 64 || !utf8_valid(bytes)) return fail(Kind::InvalidNodeId);
        write_varint(out_, *len);
        copy(*len);
    }
    void address() {
        if (fault_) return;
        if (remaining() < 1) return fail(Kind::Truncated);
        const std::uint8_t tag = in_[pos_];
        if (tag != 4 && tag != 6) return fail(Kind::InvalidAddress);
        // A tag of 4 needs 1 + 4 + 2 = 7 bytes and a tag of 6 needs 19; either is copied
        // unchanged.
        if (remaining() < 1 + (tag == 4 ? 4u : 16u) + 2) return fail(Kind::Truncated);
        copy(1 + (tag == 4 ? 4 : 16) + 2);
    }
    void boolean() {
        if (fault_) return;
        if (remaining() < 1) return fail(Kind::Truncated);
        if (in_[pos_] > 1) return fail(Kind::InvalidBoolean);
        copy(1);
    }
    // Optional, at the end of a body or record: absent and zero both leave
    // nothing on the wire.
    void generation() {
        // A body that has already ended means no generation. Eight zero bytes are read but not
        // written, so absent and zero give the same output; for example, 8 zero bytes are skipped,
        // while 00 00 00 00 00 00 00 01 is copied.
        if (fault_ || remaining() == 0) return;
        if (remaining() < 8) return fail(Kind::Truncated);
        bool zero = true;
        for (std::size_t i = 0; i < 8; ++i) zero = zero && in_[pos_ + i] == 0;
        if (zero)
            pos_ += 8;
        else
            copy(8);
    }
    void record(std::uint64_t meta_limit) {
        u32();
        name();
        address();
        auto meta = varint();
        if (!meta) return;
        // An overrun is reported before the metadata limit, so a length that is both too long and
        // over the limit gives LengthOverrun.
        if (*meta > remaining()) return fail(Kind::LengthOverrun);
        if (*meta > meta_limit) return fail(Kind::MetadataTooLarge);
        write_varint(out_, *meta);
        copy(*meta);
        if (remaining() < 2) return fail(Kind::Truncated);
        const std::uint8_t lo = in_[pos_];
        const std::uint8_t hi = in_[pos_ + 1];
        // The version is two bytes, low then high: low must be at least 1 and must not exceed
        // high.
        if (lo < 1 || lo > hi) return fail(Kind::InvalidVersionRange);
        copy(2);
        generation();
    }
    void push_pull(std::uint64_t meta_limit) {
        // An empty body gives Truncated here, before boolean is tried.
        if (remaining() < 1) return fail(Kind::Truncated);
        boolean();
        auto count = varint();
        if (!count) return;
        // Each entry needs at least one byte, so a count above the remaining bytes can never fit.
        if (*count > remaining()) return fail(Kind::LengthOverrun);
        write_varint(out_, *count);
        for (std::uint32_t i = 0; i < *count && !fault_; ++i) {
            auto len = varint();
            if (!len) return;
            if (*len > remaining()) return fail(Kind::LengthOverrun);
            if (*len == 0) return fail(Kind::Truncated);
            const std::uint8_t state = in_[pos_];
            if (state > 3) return fail(Kind::InvalidMemberState);
            Bytes entry{state};
            // The record is parsed from the entry's bytes after the state byte, in its own Reader.
            // Bytes left over inside the entry are dropped, and the canonical entry length is
            // written back in their place.
            Reader inner(in_.subspan(pos_ + 1, *len - 1), entry);
            inner.record(meta_limit);
            if (inner.fault()) return fail(*inner.fault());
            pos_ += *len;
            write_varint(out_, static_cast<std::uint32_t>(entry.size()));
            out_.insert(out_.end(), entry.begin(), entry.end());
        }
    }

private:
    void fail(Kind k) {
        if (!fault_) fault_ = k;
    }
    // Callers check remaining() first; copy does no bounds check of its own.
    void copy(std::size_t n) {
        out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
    }

    ByteView in_;
    std::size_t pos_ = 0;
    Bytes& out_;
    std::optional<Kind> fault_;
};

std::optional<Kind> canonical_body(std::uint8_t type, ByteView body, std::uint64_t meta_limit, Bytes& out) {
    Reader r(body, out);
    // Types 3 and 4 share a body of one u32, and 6 and 7 share theirs. Types outside 1 to 8 read
    // nothing and never fault.
    switch (type) {
        case 1:
            r.u32();
            r.name();
            r.name();
            r.address();
            break;
        case 2:
            r.u32();
            r.name();
            r.address();
            r.address();
            r.boolean();
            break;
        case 3:
        case 4:
            r.u32();
            break;
        case 5:
            r.record(meta_limit);
            break;
        case 6:
        case 7:
            r.u32();
            r.name();
            r.name();
            r.generation();
            break;
        case 8:
            r.push_pull(meta_limit);
            break;
    }
    return r.fault();
}

}  // namespace

std::variant<Bytes, Kind> canonical_payload(ByteView payload, std::uint64_t meta_limit) {
    std::size_t pos = 0;
    auto count = read_varint(payload, pos);
    if (!count) return Kind::MalformedVarint;
    if (*count == 0) return Kind::NoMessages;
    // Every message needs at least a type byte and a one-byte length. For example, a count of 3
    // with 5 bytes left gives LengthOverrun before any message is read.
    if (payload.size() - pos < 2 * std::uint64_t{*count}) return Kind::LengthOverrun;

    std::uint32_t known = 0;
    Bytes messages;
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (payload.size() - pos == 0) return Kind::Truncated;
        // One byte left holds a type but no length, which counts as a malformed varint.
        if (payload.size() - pos == 1) return Kind::MalformedVarint;
        const std::uint8_t type = payload[pos++];
        auto len = read_varint(payload, pos);
        if (!len) return Kind::MalformedVarint;
        if (*len > payload.size() - pos) return Kind::LengthOverrun;
        const ByteView body = payload.subspan(pos, *len);
        pos += *len;
        // Unknown types are skipped only after their length has been bounds-checked, so their
        // bodies must still fit.
        if (type < 1 || type > 8) continue;
        Bytes canonical;
        if (auto fault = canonical_body(type, body, meta_limit, canonical)) return *fault;
        ++known;
        messages.push_back(type);
        write_varint(messages, static_cast<std::uint32_t>(canonical.size()));
        messages.insert(messages.end(), canonical.begin(), canonical.end());
    }
    if (pos != payload.size()) return Kind::TrailingBytes;

    Bytes out;
    // Only known messages are counted. With none, the output is the single byte 0x00.
    write_varint(out, known);
    out.insert(out.end(), messages.begin(), messages.end());
    return out;
}

}  // namespace corvane::fuzz::reference
