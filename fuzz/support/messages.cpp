/*
 * Compares decoded messages field by field and checks the properties every decoded message must
 * have. messages_equal dispatches on the variant alternative through Overloaded, compares member
 * records with records_equal, and compares push-pull entry lists with entries_equal, which steps
 * copies of both iterators together. check_decoded and check_decoded_record trap through
 * FUZZ_CHECK when a name, address, metadata size or version range breaks the decoder's rules, or
 * when a view points outside the buffer it was decoded from. check_reencoding encodes one message
 * alone, validates and decodes the result, and requires the same fields and, on a second encoding,
 * the same bytes.
 */
#include "messages.hpp"

#include <optional>

#include "check.hpp"
#include "proto/varint.hpp"
#include "reference.hpp"

namespace corvane::fuzz {

using namespace corvane::proto;

namespace {

// Every field must match, including flow_info and scope_id, and the raw ip bytes are compared
// whole.
bool addresses_equal(const SocketAddress& a, const SocketAddress& b) {
    return a.family == b.family && a.port == b.port && a.flow_info == b.flow_info && a.scope_id == b.scope_id &&
           bytes_equal(a.ip, b.ip);
}

// Taken by value so that calling next() consumes only these copies and leaves the callers'
// iterators untouched. Counts are compared first; the loop then reads both lists in step, and a
// list that ends before the other makes them unequal.
bool entries_equal(PushPullEntries a, PushPullEntries b) {
    if (a.count() != b.count()) return false;
    for (;;) {
        std::optional<PushPullEntry> x = a.next();
        std::optional<PushPullEntry> y = b.next();
        if (x.has_value() != y.has_value()) return false;
        if (!x) return true;
        if (x->state != y->state || !records_equal(x->record, y->record)) return false;
    }
}

// True when the view lies wholly within the buffer by pointer range. An empty view counts as
// inside, because its data pointer need not point into the buffer.
bool inside(ByteView view, ByteView buffer) {
    if (view.empty()) return true;
    const auto* begin = buffer.data();
    const auto* end = buffer.data() + buffer.size();
    return view.data() >= begin && view.data() + view.size() <= end;
}

// A name must hold 1 to kMaxNameBytes bytes of valid UTF-8 and must be a view into the decoded
// buffer.
void check_name(ByteView name, ByteView buffer) {
    FUZZ_CHECK(!name.empty() && name.size() <= kMaxNameBytes);
    FUZZ_CHECK(reference::utf8_valid(name));
    FUZZ_CHECK(inside(name, buffer));
}

// Only the V4 and V6 families pass, and neither may carry a flow label or scope id. For V4, every
// ip byte past the first four must be zero, so that addresses_equal, which compares the whole
// array, can tell two V4 addresses apart only by the bytes they use.
void check_address(const SocketAddress& a) {
    FUZZ_CHECK(a.family == SocketAddress::Family::V4 || a.family == SocketAddress::Family::V6);
    FUZZ_CHECK(a.flow_info == 0 && a.scope_id == 0);
    if (a.is_v4())
        for (std::size_t i = 4; i < a.ip.size(); ++i) FUZZ_CHECK(a.ip[i] == 0);
}

// Merges several lambdas into one visitor whose call operator has an overload for each of them.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// The deduction guide lets Overloaded be built straight from lambdas, without naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool records_equal(const MemberRecord& a, const MemberRecord& b) {
    return a.incarnation == b.incarnation && bytes_equal(a.name, b.name) && addresses_equal(a.address, b.address) &&
           bytes_equal(a.meta, b.meta) && a.version_min == b.version_min && a.version_max == b.version_max &&
           a.generation == b.generation;
}

bool messages_equal(const Message& a, const Message& b) {
    // Because the alternatives are known to match, each std::get on b below names the alternative
    // that b holds.
    if (a.index() != b.index()) return false;
    return std::visit(Overloaded{
                          [&](const Ping& x) {
                              const auto& y = std::get<Ping>(b);
                              return x.seq == y.seq && bytes_equal(x.target, y.target) &&
                                     bytes_equal(x.source, y.source) && addresses_equal(x.source_addr, y.source_addr);
                          },
                          [&](const IndirectPing& x) {
                              const auto& y = std::get<IndirectPing>(b);
                              return x.seq == y.seq && bytes_equal(x.target, y.target) &&
                                     addresses_equal(x.target_addr, y.target_addr) &&
                                     addresses_equal(x.requester, y.requester) && x.nack == y.nack;
                          },
                          [&](const Ack& x) { return x.seq == std::get<Ack>(b).seq; },
                          [&](const Nack& x) { return x.seq == std::get<Nack>(b).seq; },
                          [&](const Alive& x) { return records_equal(x.record, std::get<Alive>(b).record); },
                          [&](const Suspect& x) {
                              const auto& y = std::get<Suspect>(b);
                              return x.incarnation == y.incarnation && bytes_equal(x.member, y.member) &&
                                     bytes_equal(x.from, y.from) && x.generation == y.generation;
                          },
                          [&](const Dead& x) {
                              const auto& y = std::get<Dead>(b);
                              return x.incarnation == y.incarnation && bytes_equal(x.member, y.member) &&
                                     bytes_equal(x.from, y.from) && x.generation == y.generation;
                          },
                          [&](const PushPullState& x) {
                              const auto& y = std::get<PushPullState>(b);
                              return x.join == y.join && entries_equal(x.entries, y.entries);
                          },
                      },
                      a);
}

void check_decoded_record(const MemberRecord& r, ByteView buffer, std::uint64_t meta_limit) {
    check_name(r.name, buffer);
    check_address(r.address);
    FUZZ_CHECK(r.meta.size() <= meta_limit);
    FUZZ_CHECK(inside(r.meta, buffer));
    // A version range must start at 1 or above and must not run backwards; for example, min 2 with
    // max 1 traps.
    FUZZ_CHECK(1 <= r.version_min && r.version_min <= r.version_max);
}

void check_decoded(const Message& m, ByteView buffer, std::uint64_t meta_limit) {
    std::visit(Overloaded{
                   [&](const Ping& x) {
                       check_name(x.target, buffer);
                       check_name(x.source, buffer);
                       check_address(x.source_addr);
                   },
                   [&](const IndirectPing& x) {
                       check_name(x.target, buffer);
                       check_address(x.target_addr);
                       check_address(x.requester);
                   },
                   [&](const Ack&) {},
                   [&](const Nack&) {},
                   [&](const Alive& x) { check_decoded_record(x.record, buffer, meta_limit); },
                   [&](const Suspect& x) {
                       check_name(x.member, buffer);
                       check_name(x.from, buffer);
                   },
                   [&](const Dead& x) {
                       check_name(x.member, buffer);
                       check_name(x.from, buffer);
                   },
                   [&](const PushPullState& x) {
                       // The payload was validated, so every announced entry
                       // must come out.
                       PushPullEntries entries = x.entries;
                       // Read before iterating, since the count is checked against how many
                       // entries actually come out.
                       const std::uint32_t announced = entries.count();
                       std::uint32_t seen = 0;
                       while (std::optional<PushPullEntry> e = entries.next()) {
                           FUZZ_CHECK(static_cast<std::uint8_t>(e->state) <= 3);
                           check_decoded_record(e->record, buffer, meta_limit);
                           ++seen;
                       }
                       FUZZ_CHECK(seen == announced);
                       // When every entry has been read, the iterator's count must have reached
                       // zero.
                       FUZZ_CHECK(entries.count() == 0);
                   },
               },
               m);
}

void check_reencoding(const Message& m, const PacketLimits& limits) {
    const std::span<const Message> one(&m, 1);
    Bytes out;
    encode_messages(out, one);
    FUZZ_CHECK(out.size() == payload_size(one));
    // A one-message payload is a single count byte for the value 1, followed by the framed
    // message.
    FUZZ_CHECK(payload_size(one) == 1 + framed_message_size(m));
    // Framing is one type byte, a varint length and the body. For example, a 10-byte body frames
    // to 1 + 1 + 10 = 12 bytes, and the payload is 13 bytes.
    FUZZ_CHECK(framed_message_size(m) == 1 + varint_size(static_cast<std::uint32_t>(encoded_len(m))) + encoded_len(m));

    auto again = validate_payload(out, limits);
    FUZZ_CHECK(again.ok());
    ValidatedPayload payload = again.value();
    FUZZ_CHECK(payload.count() == 1 && payload.unknown() == 0);
    std::optional<Message> copy = payload.next();
    FUZZ_CHECK(copy.has_value());
    FUZZ_CHECK(!payload.next().has_value());
    check_decoded(*copy, out, limits.meta);
    // Decoding the fresh encoding must not change its size, so nothing the encoder writes is lost
    // or grows on the way back.
    FUZZ_CHECK(encoded_len(*copy) == encoded_len(m));
    FUZZ_CHECK(messages_equal(m, *copy));

    // Encoding the decoded copy must give exactly the first output, so the round trip reaches a
    // fixed point.
    Bytes twice;
    encode_messages(twice, std::span<const Message>(&*copy, 1));
    FUZZ_CHECK(twice == out);
}

}  // namespace corvane::fuzz
