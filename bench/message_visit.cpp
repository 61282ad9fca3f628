/*
 * Reads a validated payload message by message and folds its fields into a checksum, so the decode
 * benchmarks have to touch every field they decode. decode_all validates, iterate_all pulls each
 * message in turn, and visit_message dispatches on the message variant. The returned count is
 * messages plus PushPullState entries, which is the figure the decode benchmarks compare with what
 * they built.
 */
#include "message_visit.hpp"

#include <type_traits>
#include <variant>

namespace corvane::bench {
namespace {

// The sum exists only so the reads cannot be optimised away.
std::uint64_t fold(const proto::SocketAddress& a) noexcept { return a.ip[0] + a.ip[3] + a.port; }

std::uint64_t fold(const proto::MemberRecord& r) noexcept {
    // r.name[0] requires a non-empty name.
    return r.incarnation + r.name.size() + r.name[0] + fold(r.address) + r.meta.size() + r.version_max + r.generation;
}

}  // namespace

std::uint64_t visit_message(proto::Message& message, std::uint64_t& seen) noexcept {
    // seen rises once per message here and once more per PushPullState entry below.
    ++seen;
    return std::visit(
        [&seen](auto& m) -> std::uint64_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, proto::Ping>) {
                return m.seq + m.target.size() + m.source.size() + fold(m.source_addr);
            } else if constexpr (std::is_same_v<T, proto::IndirectPing>) {
                return m.seq + m.target.size() + fold(m.target_addr) + fold(m.requester) + m.nack;
            } else if constexpr (std::is_same_v<T, proto::Ack> || std::is_same_v<T, proto::Nack>) {
                return m.seq;
            } else if constexpr (std::is_same_v<T, proto::Alive>) {
                return fold(m.record);
            } else if constexpr (std::is_same_v<T, proto::Suspect> || std::is_same_v<T, proto::Dead>) {
                return m.incarnation + m.member.size() + m.from.size() + m.generation;
            } else {
                // A new message kind added to the variant fails to compile here until it gets a
                // branch.
                static_assert(std::is_same_v<T, proto::PushPullState>);
                std::uint64_t sum = m.join;
                // Entries are decoded one at a time while they are pulled, so this loop is where
                // their decoding cost falls.
                while (auto entry = m.entries.next()) {
                    sum += static_cast<std::uint64_t>(entry->state) + fold(entry->record);
                    ++seen;
                }
                return sum;
            }
        },
        message);
}

std::uint64_t iterate_all(proto::ValidatedPayload& payload, std::uint64_t& checksum) noexcept {
    std::uint64_t seen = 0;
    while (auto message = payload.next()) checksum += visit_message(*message, seen);
    return seen;
}

std::uint64_t decode_all(proto::ByteView payload, const proto::PacketLimits& limits, std::uint64_t& checksum) noexcept {
    auto validated = proto::validate_payload(payload, limits);
    // A payload that fails validation returns 0, the same value as an empty one.
    if (!validated) return 0;
    return iterate_all(*validated, checksum);
}

}  // namespace corvane::bench
