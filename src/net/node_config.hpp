#pragma once

// The settings record users build nodes from, and the table of its fields
// as users name, read and write them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/config_error.hpp"
#include "core/presets.hpp"
#include "net/meta_encode.hpp"
#include "net/settings.hpp"
#include "proto/key.hpp"
#include "proto/result.hpp"

namespace corvane::net {

using core::Preset;

// The node's own settings beside the protocol settings: plain values, copied
// as a whole.
struct NodeSettings {
    std::string name;
    SocketAddress bind;
    std::optional<SocketAddress> advertise;
    std::vector<Seed> seeds;
    Duration resolve_timeout;
    std::vector<MetaPair> meta;
    bool insecure_plaintext = false;
    Duration tcp_header_timeout;
    std::uint64_t max_inbound_streams = 0;
    std::uint64_t max_inbound_streams_per_ip = 0;
    // None: one largest frame and its prefix.
    std::optional<std::uint64_t> max_inbound_bytes_per_ip;
    std::uint64_t event_buffer = 0;
    std::uint64_t runtime_threads = 0;

    bool operator==(const NodeSettings&) const = default;
};

// The node settings of a preset, with the given name.
NodeSettings preset_node_settings(Preset preset, std::string name);

// A list of keys that can be copied: each copy gets its own key blocks, and
// every block is wiped when it is released.
class KeyList {
public:
    KeyList() = default;
    explicit KeyList(std::vector<proto::Key> keys) noexcept : keys_(std::move(keys)) {}
    KeyList(const KeyList& other) : keys_(core::clone_keys(other.keys_)) {}
    KeyList& operator=(const KeyList& other) {
        if (this != &other) keys_ = core::clone_keys(other.keys_);
        return *this;
    }
    KeyList(KeyList&&) noexcept = default;
    KeyList& operator=(KeyList&&) noexcept = default;
    ~KeyList() = default;

    const std::vector<proto::Key>& keys() const noexcept { return keys_; }
    bool empty() const noexcept { return keys_.empty(); }
    std::size_t size() const noexcept { return keys_.size(); }
    // Ids in key order, each as 8 lowercase hexadecimal digits.
    std::vector<std::string> id_texts() const;

    bool operator==(const KeyList&) const = default;

private:
    std::vector<proto::Key> keys_;
};

// The whole settings record users build and start nodes from. Every member
// is a value with an ordinary copy, so a copy of the record carries every
// setting there is; the keys are copied key by key. The protocol settings
// hold no keys here: validation hands them to the core's copy.
struct Config {
    core::CoreSettings core;
    NodeSettings node;
    KeyList keys;
    Preset preset = Preset::Lan;

    // The defaults of a preset: no keys, and the given node name.
    static Config from_preset(Preset preset, std::string name);
    // The same with a fresh default node name.
    static Config from_preset(Preset preset);

    bool operator==(const Config&) const = default;
};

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

// True for 127.0.0.0/8 and for ::1 itself; an IPv4-mapped address is not.
bool is_loopback(const SocketAddress& address) noexcept;

// Checks the record as a whole, first fault first, and builds the settings
// the network node starts from, with the keys copied into its protocol
// settings. With warn_plaintext, a keyless node that runs in plaintext by
// choice logs a warning before any later check. The record is unchanged.
Result<NetConfig, core::ConfigError> validate_config(const Config& config, bool warn_plaintext);

}  // namespace corvane::net
