#include "message.hpp"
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

std::uint64_t entry_size(const PushPullEntry& e) noexcept { return 1 + member_record_size(e.record); }

void encode_generation(Bytes& out, std::uint64_t generation) {
    if (generation != 0) put_u64(out, generation);
}

}  // namespace

std::uint64_t address_size(const SocketAddress& a) noexcept { return a.is_v4() ? 7 : 19; }

std::uint64_t byte_string_size(ByteView b) noexcept {
    return varint_size(static_cast<std::uint32_t>(b.size())) + b.size();
}

std::uint64_t member_record_size(const MemberRecord& r) noexcept {
    return 4 + byte_string_size(r.name) + address_size(r.address) + byte_string_size(r.meta) + 2 +
           generation_size(r.generation);
}

std::uint64_t encoded_len(const Message& m) noexcept {
    return std::visit(
        Overloaded{
            [](const Ping& p) -> std::uint64_t {
                return 4 + byte_string_size(p.target) + byte_string_size(p.source) + address_size(p.source_addr);
            },
            [](const IndirectPing& p) -> std::uint64_t {
                return 4 + byte_string_size(p.target) + address_size(p.target_addr) + address_size(p.requester) + 1;
            },
            [](const Ack&) -> std::uint64_t { return 4; },
            [](const Nack&) -> std::uint64_t { return 4; },
            [](const Alive& a) -> std::uint64_t { return member_record_size(a.record); },
            [](const Suspect& s) -> std::uint64_t {
                return 4 + byte_string_size(s.member) + byte_string_size(s.from) + generation_size(s.generation);
            },
            [](const Dead& d) -> std::uint64_t {
                return 4 + byte_string_size(d.member) + byte_string_size(d.from) + generation_size(d.generation);
            },
            [](const PushPullState& p) -> std::uint64_t {
                PushPullEntries entries = p.entries;
                std::uint64_t total = 1 + varint_size(entries.count());
                while (auto e = entries.next()) {
                    const std::uint64_t len = entry_size(*e);
                    total += varint_size(static_cast<std::uint32_t>(len)) + len;
                }
                return total;
            },
        },
        m);
}

std::uint64_t framed_message_size(const Message& m) noexcept {
    const std::uint64_t len = encoded_len(m);
    return 1 + varint_size(static_cast<std::uint32_t>(len)) + len;
}

std::uint64_t payload_size(std::span<const Message> messages) noexcept {
    std::uint64_t total = varint_size(static_cast<std::uint32_t>(messages.size()));
    for (const Message& m : messages) total += framed_message_size(m);
    return total;
}

void encode_address(Bytes& out, const SocketAddress& a) {
    out.push_back(static_cast<std::uint8_t>(a.family));
    const std::size_t n = a.is_v4() ? 4 : 16;
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n));
    put_u16(out, a.port);
}

void encode_member_record(Bytes& out, const MemberRecord& r) {
    put_u32(out, r.incarnation);
    write_bytes(out, r.name);
    encode_address(out, r.address);
    write_bytes(out, r.meta);
    out.push_back(r.version_min);
    out.push_back(r.version_max);
    encode_generation(out, r.generation);
}

namespace {

void encode_body(Bytes& out, const Message& m) {
    std::visit(Overloaded{
                   [&](const Ping& p) {
                       put_u32(out, p.seq);
                       write_bytes(out, p.target);
                       write_bytes(out, p.source);
                       encode_address(out, p.source_addr);
                   },
                   [&](const IndirectPing& p) {
                       put_u32(out, p.seq);
                       write_bytes(out, p.target);
                       encode_address(out, p.target_addr);
                       encode_address(out, p.requester);
                       out.push_back(p.nack ? 1 : 0);
                   },
                   [&](const Ack& a) { put_u32(out, a.seq); },
                   [&](const Nack& n) { put_u32(out, n.seq); },
                   [&](const Alive& a) { encode_member_record(out, a.record); },
                   [&](const Suspect& s) {
                       put_u32(out, s.incarnation);
                       write_bytes(out, s.member);
                       write_bytes(out, s.from);
                       encode_generation(out, s.generation);
                   },
                   [&](const Dead& d) {
                       put_u32(out, d.incarnation);
                       write_bytes(out, d.member);
                       write_bytes(out, d.from);
                       encode_generation(out, d.generation);
                   },
                   [&](const PushPullState& p) {
                       PushPullEntries entries = p.entries;
                       out.push_back(p.join ? 1 : 0);
                       write_varint(out, entries.count());
                       while (auto e = entries.next()) {
                           write_varint(out, static_cast<std::uint32_t>(entry_size(*e)));
                           out.push_back(static_cast<std::uint8_t>(e->state));
                           encode_member_record(out, e->record);
                       }
                   },
               },
               m);
}

}  // namespace

void encode_messages(Bytes& out, std::span<const Message> messages) {
    write_varint(out, static_cast<std::uint32_t>(messages.size()));
    for (const Message& m : messages) {
        out.push_back(message_type(m));
        write_varint(out, static_cast<std::uint32_t>(encoded_len(m)));
        encode_body(out, m);
    }
}

}  // namespace corvane::proto
