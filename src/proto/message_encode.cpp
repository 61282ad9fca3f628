#include <bit>
#include <cstring>

#include "message.hpp"
#include "payload_writer.hpp"
#include "varint.hpp"

namespace corvane::proto {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t generation_size(std::uint64_t generation) noexcept { return generation != 0 ? 8 : 0; }

// The sizes below are summed for every message a packet holds, to budget it
// and size its buffer in one pass, so they are kept inline here; the public
// functions are their out-of-line names.
inline std::uint64_t address_len(const SocketAddress& a) noexcept { return a.is_v4() ? 7 : 19; }

inline std::uint64_t string_len(ByteView b) noexcept {
    return varint_size(static_cast<std::uint32_t>(b.size())) + b.size();
}

inline std::uint64_t record_len(const MemberRecord& r) noexcept {
    return 4 + string_len(r.name) + address_len(r.address) + string_len(r.meta) + 2 + generation_size(r.generation);
}

inline std::uint64_t body_len(const Message& m) noexcept {
    return std::visit(Overloaded{
                          [](const Ping& p) -> std::uint64_t {
                              return 4 + string_len(p.target) + string_len(p.source) + address_len(p.source_addr);
                          },
                          [](const IndirectPing& p) -> std::uint64_t {
                              return 4 + string_len(p.target) + address_len(p.target_addr) + address_len(p.requester) +
                                     1;
                          },
                          [](const Ack&) -> std::uint64_t { return 4; },
                          [](const Nack&) -> std::uint64_t { return 4; },
                          [](const Alive& a) -> std::uint64_t { return record_len(a.record); },
                          [](const Suspect& s) -> std::uint64_t {
                              return 4 + string_len(s.member) + string_len(s.from) + generation_size(s.generation);
                          },
                          [](const Dead& d) -> std::uint64_t {
                              return 4 + string_len(d.member) + string_len(d.from) + generation_size(d.generation);
                          },
                          [](const PushPullState& p) -> std::uint64_t {
                              PushPullEntries entries = p.entries;
                              std::uint64_t total = 1 + varint_size(entries.count());
                              while (auto e = entries.next()) {
                                  const std::uint64_t len = 1 + record_len(e->record);
                                  total += varint_size(static_cast<std::uint32_t>(len)) + len;
                              }
                              return total;
                          },
                      },
                      m);
}

inline std::uint64_t framed_len(const Message& m) noexcept {
    const std::uint64_t len = body_len(m);
    return 1 + varint_size(static_cast<std::uint32_t>(len)) + len;
}

}  // namespace

std::uint64_t address_size(const SocketAddress& a) noexcept { return address_len(a); }

std::uint64_t byte_string_size(ByteView b) noexcept { return string_len(b); }

std::uint64_t member_record_size(const MemberRecord& r) noexcept { return record_len(r); }

std::uint64_t encoded_len(const Message& m) noexcept { return body_len(m); }

std::uint64_t framed_message_size(const Message& m) noexcept { return framed_len(m); }

std::uint64_t payload_size(std::span<const Message> messages) noexcept {
    std::uint64_t total = varint_size(static_cast<std::uint32_t>(messages.size()));
    for (const Message& m : messages) total += framed_len(m);
    return total;
}

namespace {

// Each emit_ function writes at `p`, inside space sized beforehand for all
// that is written, and returns the end of what it wrote: no byte pays for a
// capacity check, and the position stays in a register (a member, which any
// byte store might alias, would be reloaded after each). They are inlined
// into the one loop over a payload's messages.

template <class T>
[[gnu::always_inline]] inline std::uint8_t* emit_big_endian(std::uint8_t* p, T v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(v));
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

[[gnu::always_inline]] inline std::uint8_t* emit_u8(std::uint8_t* p, std::uint8_t v) noexcept {
    *p = v;
    return p + 1;
}

// Names and metadata are short: copied here in at most four overlapping
// moves, which is cheaper than a call into the C library for each.
[[gnu::always_inline]] inline std::uint8_t* emit_raw(std::uint8_t* p, ByteView b) noexcept {
    const std::uint8_t* from = b.data();
    const std::size_t n = b.size();
    const auto copy16 = [](std::uint8_t* to, const std::uint8_t* at) noexcept { std::memcpy(to, at, 16); };
    if (n > 32) {
        if (n > 64) {
            std::memcpy(p, from, n);
        } else {
            copy16(p, from);
            copy16(p + 16, from + 16);
            copy16(p + n - 32, from + n - 32);
            copy16(p + n - 16, from + n - 16);
        }
    } else if (n >= 16) {
        copy16(p, from);
        copy16(p + n - 16, from + n - 16);
    } else if (n >= 8) {
        std::memcpy(p, from, 8);
        std::memcpy(p + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(p, from, 4);
        std::memcpy(p + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) p[i] = from[i];
    }
    return p + n;
}

[[gnu::always_inline]] inline std::uint8_t* emit_bytes(std::uint8_t* p, ByteView b) noexcept {
    return emit_raw(store_varint(p, static_cast<std::uint32_t>(b.size())), b);
}

[[gnu::always_inline]] inline std::uint8_t* emit_generation(std::uint8_t* p, std::uint64_t g) noexcept {
    return g != 0 ? emit_big_endian(p, g) : p;
}

[[gnu::always_inline]] inline std::uint8_t* emit_address(std::uint8_t* p, const SocketAddress& a) noexcept {
    const std::uint16_t port = a.port;
    p = emit_u8(p, static_cast<std::uint8_t>(a.family));
    p = emit_raw(p, ByteView(a.ip.data(), a.is_v4() ? 4 : 16));
    return emit_big_endian(p, port);
}

// Fields are read before bytes are written where they can be: a byte store
// may alias the record, so a field read after one is loaded again.
[[gnu::always_inline]] inline std::uint8_t* emit_record(std::uint8_t* p, const MemberRecord& r) noexcept {
    const std::uint8_t version_min = r.version_min, version_max = r.version_max;
    const std::uint64_t generation = r.generation;
    const ByteView meta = r.meta;
    p = emit_big_endian(p, r.incarnation);
    p = emit_bytes(p, r.name);
    p = emit_address(p, r.address);
    p = emit_bytes(p, meta);
    p = emit_u8(p, version_min);
    p = emit_u8(p, version_max);
    return emit_generation(p, generation);
}

// What `emit` writes, behind its length. Nearly every length fits one byte,
// so that much room is left and the bytes are written right after it; a
// longer length moves them up once they are done, instead of every body being
// sized once more before it is written. The space the caller sized holds the
// final layout, and the bytes only move towards its end.
template <class F>
[[gnu::always_inline]] inline std::uint8_t* emit_prefixed(std::uint8_t* p, F&& emit) noexcept {
    std::uint8_t* const first = p + 1;
    std::uint8_t* const end = emit(first);
    const auto len = static_cast<std::uint32_t>(end - first);
    if (len < 0x80) {
        *p = static_cast<std::uint8_t>(len);
        return end;
    }
    const std::size_t extra = varint_size(len) - 1;
    std::memmove(first + extra, first, len);
    store_varint(p, len);
    return end + extra;
}

template <class Claim>
[[gnu::always_inline]] inline std::uint8_t* emit_claim(std::uint8_t* p, const Claim& c) noexcept {
    const std::uint64_t generation = c.generation;
    const ByteView from = c.from;
    p = emit_big_endian(p, c.incarnation);
    p = emit_bytes(p, c.member);
    p = emit_bytes(p, from);
    return emit_generation(p, generation);
}

std::uint8_t* emit_body(std::uint8_t* p, const Message& m) noexcept {
    return std::visit(Overloaded{
                          [p](const Ping& x) {
                              std::uint8_t* q = emit_big_endian(p, x.seq);
                              q = emit_bytes(q, x.target);
                              q = emit_bytes(q, x.source);
                              return emit_address(q, x.source_addr);
                          },
                          [p](const IndirectPing& x) {
                              std::uint8_t* q = emit_big_endian(p, x.seq);
                              q = emit_bytes(q, x.target);
                              q = emit_address(q, x.target_addr);
                              q = emit_address(q, x.requester);
                              return emit_u8(q, x.nack ? 1 : 0);
                          },
                          [p](const Ack& x) { return emit_big_endian(p, x.seq); },
                          [p](const Nack& x) { return emit_big_endian(p, x.seq); },
                          [p](const Alive& x) { return emit_record(p, x.record); },
                          [p](const Suspect& x) { return emit_claim(p, x); },
                          [p](const Dead& x) { return emit_claim(p, x); },
                          [p](const PushPullState& x) {
                              PushPullEntries entries = x.entries;
                              std::uint8_t* q = emit_u8(p, x.join ? 1 : 0);
                              q = store_varint(q, entries.count());
                              while (auto e = entries.next()) {
                                  q = emit_prefixed(q, [&e](std::uint8_t* at) {
                                      return emit_record(emit_u8(at, static_cast<std::uint8_t>(e->state)), e->record);
                                  });
                              }
                              return q;
                          },
                      },
                      m);
}

}  // namespace

std::uint8_t* write_payload(std::uint8_t* out, std::span<const Message> messages) noexcept {
    std::uint8_t* p = store_varint(out, static_cast<std::uint32_t>(messages.size()));
    for (const Message& m : messages) {
        p = emit_u8(p, message_type(m));
        p = emit_prefixed(p, [&m](std::uint8_t* at) { return emit_body(at, m); });
    }
    return p;
}

void encode_address(Bytes& out, const SocketAddress& a) {
    const std::size_t at = out.size();
    out.resize(at + address_len(a));
    emit_address(out.data() + at, a);
}

void encode_member_record(Bytes& out, const MemberRecord& r) {
    const std::size_t at = out.size();
    out.resize(at + record_len(r));
    emit_record(out.data() + at, r);
}

void encode_messages(Bytes& out, std::span<const Message> messages) {
    const std::size_t at = out.size();
    out.resize(at + payload_size(messages));
    write_payload(out.data() + at, messages);
}

}  // namespace corvane::proto
