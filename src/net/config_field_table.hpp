#pragma once

// The fields of the settings record as users name, read and write them: one
// row per field, in the fixed field order, each with its kind and the one
// member of the record it reaches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/node_config.hpp"

namespace corvane::net {

// The settings users can read back, in their fixed order.
enum class ConfigField : std::uint8_t {
    name,
    bind,
    advertise,
    cluster,
    seeds,
    resolve_timeout,
    meta,
    key_ids,
    insecure_plaintext,
    probe_interval,
    probe_timeout,
    indirect_checks,
    tcp_fallback_ping,
    suspicion_mult,
    suspicion_max_mult,
    expected_confirmations,
    awareness_max,
    local_health,
    nacks,
    dynamic_suspicion,
    buddy_system,
    dead_reclaim,
    gossip_interval,
    gossip_nodes,
    gossip_to_the_dead,
    retransmit_mult,
    push_pull_interval,
    reconnect_interval,
    rejoin_interval,
    udp_max_payload,
    max_stream_frame,
    max_meta_bytes,
    tcp_timeout,
    tcp_header_timeout,
    max_inbound_streams,
    max_inbound_streams_per_ip,
    max_inbound_bytes_per_ip,
    join_retries,
    max_members,
    max_new_members_per_packet,
    event_buffer,
    // Keep last: it gives the count.
    runtime_threads,
};

constexpr std::size_t kConfigFieldCount = static_cast<std::size_t>(ConfigField::runtime_threads) + 1;

// How a field is written by users, which decides the values it takes and
// the reason a refused value gets. `keys` is written like the others but
// never read; `key_ids` is read but never written.
enum class FieldKind : std::uint8_t {
    Name,
    Text,
    Address,
    OptionalAddress,
    Seeds,
    Mapping,
    Keys,
    Flag,
    Count,       // unsigned 64-bit
    SmallCount,  // unsigned 32-bit
    OptionalCount,
    Duration,
    Derived,
};

// The type a field of each kind is stored as.
template <FieldKind K>
struct FieldStorage;
template <>
struct FieldStorage<FieldKind::Name> {
    using type = std::string;
};
template <>
struct FieldStorage<FieldKind::Text> {
    using type = std::string;
};
template <>
struct FieldStorage<FieldKind::Address> {
    using type = SocketAddress;
};
template <>
struct FieldStorage<FieldKind::OptionalAddress> {
    using type = std::optional<SocketAddress>;
};
template <>
struct FieldStorage<FieldKind::Seeds> {
    using type = std::vector<Seed>;
};
template <>
struct FieldStorage<FieldKind::Mapping> {
    using type = std::vector<MetaPair>;
};
template <>
struct FieldStorage<FieldKind::Flag> {
    using type = bool;
};
template <>
struct FieldStorage<FieldKind::Count> {
    using type = std::uint64_t;
};
template <>
struct FieldStorage<FieldKind::SmallCount> {
    using type = std::uint32_t;
};
template <>
struct FieldStorage<FieldKind::OptionalCount> {
    using type = std::optional<std::uint64_t>;
};
template <>
struct FieldStorage<FieldKind::Duration> {
    using type = Duration;
};

// Where one field lives in the record: a member of the protocol settings
// or of the node's own settings, exactly one of the two. Reads and writes
// go through the same slot, so a field reaches its own storage and no other.
template <FieldKind K>
struct FieldSlot {
    using Value = typename FieldStorage<K>::type;
    static constexpr FieldKind kind = K;

    Value core::CoreSettings::*in_core = nullptr;
    Value NodeSettings::*in_node = nullptr;

    Value& of(Config& c) const noexcept { return in_core ? c.core.*in_core : c.node.*in_node; }
    const Value& of(const Config& c) const noexcept { return in_core ? c.core.*in_core : c.node.*in_node; }
};

// `key_ids` is read from the keys and has nothing to write to.
template <>
struct FieldSlot<FieldKind::Derived> {
    static constexpr FieldKind kind = FieldKind::Derived;

    const KeyList& of(const Config& c) const noexcept { return c.keys; }
};

// One slot type per kind of readable field, so that whoever reads or
// writes a field handles every kind or does not compile.
using AnyFieldSlot =
    std::variant<FieldSlot<FieldKind::Name>, FieldSlot<FieldKind::Text>, FieldSlot<FieldKind::Address>,
                 FieldSlot<FieldKind::OptionalAddress>, FieldSlot<FieldKind::Seeds>, FieldSlot<FieldKind::Mapping>,
                 FieldSlot<FieldKind::Flag>, FieldSlot<FieldKind::Count>, FieldSlot<FieldKind::SmallCount>,
                 FieldSlot<FieldKind::OptionalCount>, FieldSlot<FieldKind::Duration>, FieldSlot<FieldKind::Derived>>;

// A readable field: its name as users write it, its kind and its storage.
struct ConfigFieldRow {
    ConfigField field;
    std::string_view name;
    FieldKind kind;
    AnyFieldSlot slot;
};

// Every readable field, one row each, in the fixed field order: the row of
// a field is at the field's index.
extern const std::array<ConfigFieldRow, kConfigFieldCount> kConfigFields;

inline const ConfigFieldRow& field_row(ConfigField field) noexcept {
    return kConfigFields[static_cast<std::size_t>(field)];
}
inline std::string_view field_name(ConfigField field) noexcept { return field_row(field).name; }
inline FieldKind field_kind(ConfigField field) noexcept { return field_row(field).kind; }

// Exact, case-sensitive; "keys" is not a readable field.
std::optional<ConfigField> config_field(std::string_view name) noexcept;

// The reason a value of the wrong form is refused with; empty for Derived.
std::string_view refusal_reason(FieldKind kind) noexcept;

}  // namespace corvane::net
