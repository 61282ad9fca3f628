// Copies of the protocol settings, the room they leave in a datagram, and
// the checks that refuse settings the core cannot run with.
#include "core/config.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "proto/bytes.hpp"
#include "proto/keyring.hpp"
#include "proto/message.hpp"

namespace corvane::core {

namespace {

// Length of x as an unsigned LEB128 varint of any width (1 to 10 bytes).
constexpr std::uint64_t leb128_size(std::uint64_t x) noexcept {
    std::uint64_t n = 1;
    while (x >= 0x80) {
        x >>= 7;
        ++n;
    }
    return n;
}

constexpr std::uint64_t kMessageCountBytes = 2;

constexpr std::array<std::uint8_t, proto::kMaxNameBytes> kLongestName{};

proto::SocketAddress worst_address() noexcept { return proto::SocketAddress::v6({}, 0); }

// Type byte, body length and body of one message of `body` bytes.
constexpr std::uint64_t framed_size(std::uint64_t body) noexcept {
    return sat_add(sat_add(1, leb128_size(body)), body);
}

ConfigError fault(std::string_view field, std::string_view reason) noexcept { return {field, reason}; }

}  // namespace

std::uint64_t datagram_room(std::uint64_t udp_max_payload, bool encrypted) noexcept {
    const std::uint64_t overhead = encrypted ? proto::kSealedOverhead : proto::kPlainHeaderSize;
    return sat_sub(sat_sub(udp_max_payload, overhead), kMessageCountBytes);
}

std::vector<proto::Key> clone_keys(const std::vector<proto::Key>& keys) {
    std::vector<proto::Key> copy;
    copy.reserve(keys.size());
    for (const proto::Key& k : keys) copy.push_back(k.clone());
    return copy;
}

CoreConfig CoreConfig::clone() const {
    std::optional<std::vector<proto::Key>> keys;
    if (security) keys = clone_keys(*security);
    return CoreConfig(settings(), std::move(keys));
}

Result<proto::Codec, proto::CodecError> CoreConfig::trial_codec() const {
    const proto::PacketLimits limits{udp_max_payload, max_stream_frame, max_meta_bytes};
    std::optional<proto::Keyring> keyring;
    if (security) {
        // Only the key in use decides the overhead; the copy is wiped when
        // the codec goes out of scope.
        std::vector<proto::Key> first;
        first.push_back(security->front().clone());
        keyring.emplace(std::move(first));
    }
    return proto::Codec::create(proto::as_bytes(cluster), limits, std::move(keyring));
}

std::uint64_t CoreConfig::worst_alive_size(std::uint64_t max_meta_bytes, std::uint64_t room) noexcept {
    const std::uint64_t m = std::min(sat_add(room, 1), max_meta_bytes);

    const proto::Message ping =
        proto::Ping{.seq = UINT32_MAX, .target = kLongestName, .source = kLongestName, .source_addr = worst_address()};

    // The Alive is sized without its metadata, whose share is added by hand:
    // m can be as large as the datagram limit allows, far too large to hold
    // in a buffer. The encoder writes lengths as 32-bit varints, so no
    // metadata or body of 2^32 bytes or more can ever be sent; counting the
    // full LEB128 length keeps the size growing with m instead of wrapping,
    // and saturating sums keep such settings failing rather than passing.
    proto::MemberRecord record;
    record.incarnation = UINT32_MAX;
    record.name = kLongestName;
    record.address = worst_address();
    record.version_min = 255;
    record.version_max = 255;
    record.generation = UINT64_MAX;
    const std::uint64_t without_meta = proto::encoded_len(proto::Alive{record}) - proto::byte_string_size({});
    const std::uint64_t alive_body = sat_add(sat_add(without_meta, leb128_size(m)), m);

    return sat_add(proto::framed_message_size(ping), framed_size(alive_body));
}

Status<ConfigError> CoreConfig::validate() const {
    if (cluster.size() > proto::kMaxLabelBytes) return err(fault("cluster", "must be at most 255 bytes"));
    if (security && security->empty()) return err(fault("security", "needs at least one key"));
    if (probe_interval.is_zero()) return err(fault("probe_interval", "must be positive"));
    if (probe_timeout.is_zero() || probe_timeout >= probe_interval)
        return err(fault("probe_timeout", "must be positive and below probe_interval"));
    if (gossip_interval.is_zero() || gossip_interval > probe_interval)
        return err(fault("gossip_interval", "must be positive and at most probe_interval"));
    if (suspicion_mult == 0) return err(fault("suspicion_mult", "must be positive"));
    if (suspicion_max_mult == 0) return err(fault("suspicion_max_mult", "must be at least 1"));
    if (expected_confirmations == 0) return err(fault("expected_confirmations", "must be positive"));
    if (retransmit_mult == 0) return err(fault("retransmit_mult", "must be positive"));
    if (tcp_timeout.is_zero()) return err(fault("tcp_timeout", "must be positive"));
    if (join_retries == 0) return err(fault("join_retries", "must be at least 1"));
    if (max_members == 0) return err(fault("max_members", "must be positive"));
    if (max_new_members_per_packet == 0) return err(fault("max_new_members_per_packet", "must be positive"));

    if (!trial_codec()) return err(fault("limits", "too small to hold the packet overhead"));

    // Gossip rides along with probes, so the largest Alive must fit in a
    // datagram beside the largest Ping. With ordinary datagram sizes the
    // metadata limit is the likely mistake; with small ones, the datagram.
    const std::uint64_t room = datagram_room(udp_max_payload, security.has_value());
    if (worst_alive_size(max_meta_bytes, room) > room) {
        if (udp_max_payload >= 1400)
            return err(
                fault("max_meta_bytes", "must leave an Alive that fits a udp_max_payload datagram beside a Ping"));
        return err(fault("udp_max_payload", "must fit an Alive with max_meta_bytes of metadata beside a Ping"));
    }
    return Status<ConfigError>::success();
}

}  // namespace corvane::core
