#include "net/node_config.hpp"

#include <variant>

#include "net/log.hpp"
#include "net/sockets.hpp"

namespace corvane::net {

namespace {

constexpr std::string_view kConfigTarget = "_corvane::config";
constexpr std::size_t kMaxNameBytes = 64;

core::ConfigError fault(std::string_view field, std::string_view reason) noexcept { return {field, reason}; }

}  // namespace

const std::array<std::string_view, kConfigFieldCount> kConfigFieldNames{
    "name",
    "bind",
    "advertise",
    "cluster",
    "seeds",
    "resolve_timeout",
    "meta",
    "key_ids",
    "insecure_plaintext",
    "probe_interval",
    "probe_timeout",
    "indirect_checks",
    "tcp_fallback_ping",
    "suspicion_mult",
    "suspicion_max_mult",
    "expected_confirmations",
    "awareness_max",
    "local_health",
    "nacks",
    "dynamic_suspicion",
    "buddy_system",
    "dead_reclaim",
    "gossip_interval",
    "gossip_nodes",
    "gossip_to_the_dead",
    "retransmit_mult",
    "push_pull_interval",
    "reconnect_interval",
    "rejoin_interval",
    "udp_max_payload",
    "max_stream_frame",
    "max_meta_bytes",
    "tcp_timeout",
    "tcp_header_timeout",
    "max_inbound_streams",
    "max_inbound_streams_per_ip",
    "max_inbound_bytes_per_ip",
    "join_retries",
    "max_members",
    "max_new_members_per_packet",
    "event_buffer",
    "runtime_threads",
};

static_assert(static_cast<std::size_t>(ConfigField::runtime_threads) + 1 == kConfigFieldCount);

std::optional<ConfigField> config_field(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kConfigFieldNames.size(); ++i)
        if (kConfigFieldNames[i] == name) return static_cast<ConfigField>(i);
    return std::nullopt;
}

FieldKind field_kind(ConfigField field) noexcept {
    using F = ConfigField;
    switch (field) {
        case F::name:
            return FieldKind::Name;
        case F::cluster:
            return FieldKind::Text;
        case F::bind:
            return FieldKind::Address;
        case F::advertise:
            return FieldKind::OptionalAddress;
        case F::seeds:
            return FieldKind::Seeds;
        case F::meta:
            return FieldKind::Mapping;
        case F::key_ids:
            return FieldKind::Derived;
        case F::insecure_plaintext:
        case F::tcp_fallback_ping:
        case F::local_health:
        case F::nacks:
        case F::dynamic_suspicion:
        case F::buddy_system:
            return FieldKind::Flag;
        case F::indirect_checks:
        case F::gossip_nodes:
        case F::udp_max_payload:
        case F::max_stream_frame:
        case F::max_meta_bytes:
        case F::max_inbound_streams:
        case F::max_inbound_streams_per_ip:
        case F::max_members:
        case F::max_new_members_per_packet:
        case F::event_buffer:
        case F::runtime_threads:
            return FieldKind::Count;
        case F::suspicion_mult:
        case F::suspicion_max_mult:
        case F::expected_confirmations:
        case F::awareness_max:
        case F::retransmit_mult:
        case F::join_retries:
            return FieldKind::SmallCount;
        case F::max_inbound_bytes_per_ip:
            return FieldKind::OptionalCount;
        case F::resolve_timeout:
        case F::probe_interval:
        case F::probe_timeout:
        case F::dead_reclaim:
        case F::gossip_interval:
        case F::gossip_to_the_dead:
        case F::push_pull_interval:
        case F::reconnect_interval:
        case F::rejoin_interval:
        case F::tcp_timeout:
        case F::tcp_header_timeout:
            return FieldKind::Duration;
    }
    return FieldKind::Derived;
}

std::string_view refusal_reason(FieldKind kind) noexcept {
    switch (kind) {
        case FieldKind::Name:
            return "must be a string or None";
        case FieldKind::Text:
            return "must be a string";
        case FieldKind::Address:
            return "must be \"host:port\" with an IP address";
        case FieldKind::OptionalAddress:
            return "must be \"host:port\" with an IP address, or None";
        case FieldKind::Seeds:
            return "must be a list of \"host:port\" strings, each host an IP address or a DNS name";
        case FieldKind::Mapping:
            return "must be a mapping of str to str";
        case FieldKind::Keys:
            return "must be a list of 32-byte keys, as bytes or base64 text";
        case FieldKind::Flag:
            return "must be True or False";
        case FieldKind::Count:
        case FieldKind::SmallCount:
            return "must be a non-negative integer";
        case FieldKind::OptionalCount:
            return "must be a non-negative integer or None";
        case FieldKind::Duration:
            return "must be seconds as a non-negative float, or a timedelta";
        case FieldKind::Derived:
            break;
    }
    return {};
}

NodeSettings preset_node_settings(Preset preset, std::string name) {
    NodeSettings s;
    s.name = std::move(name);
    s.bind = preset == Preset::Local ? SocketAddress::v4({127, 0, 0, 1}, 7946) : SocketAddress::v4({0, 0, 0, 0}, 7946);
    s.resolve_timeout = Duration::from_secs(30);
    s.tcp_header_timeout = Duration::from_secs(1);
    s.max_inbound_streams = 64;
    s.max_inbound_streams_per_ip = 16;
    s.event_buffer = 1024;
    s.runtime_threads = 1;
    return s;
}

std::vector<std::string> KeyList::id_texts() const {
    std::vector<std::string> ids;
    ids.reserve(keys_.size());
    for (const proto::Key& k : keys_) ids.push_back(proto::format_key_id(proto::key_id(k)));
    return ids;
}

Config Config::from_preset(Preset preset, std::string name) {
    return Config{core::preset_settings(preset), preset_node_settings(preset, std::move(name)), KeyList{}, preset};
}

Config Config::from_preset(Preset preset) { return from_preset(preset, default_node_name()); }

bool is_loopback(const SocketAddress& address) noexcept {
    if (address.is_v4()) return address.ip[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip == kV6Loopback;
}

Result<NetConfig, core::ConfigError> validate_config(const Config& config, bool warn_plaintext) {
    const NodeSettings& node = config.node;

    // Sealed with the keys given; plaintext only by explicit choice, or for
    // a local node that nobody off this host can reach.
    std::optional<std::vector<proto::Key>> security;
    if (!config.keys.empty()) {
        security = core::clone_keys(config.keys.keys());
    } else if (node.insecure_plaintext) {
        if (warn_plaintext)
            log::emit(log::Level::Warn, kConfigTarget, "running without encryption: insecure_plaintext is set");
    } else if (!(config.preset == Preset::Local && is_loopback(node.bind))) {
        return err(fault("keys", "are required unless insecure_plaintext is set, or local() binds loopback"));
    }

    core::CoreConfig core(config.core, std::move(security));
    if (auto checked = core.validate(); !checked) return err(checked.error());

    if (node.name.empty() || node.name.size() > kMaxNameBytes) return err(fault("name", "must be 1 to 64 bytes"));

    auto meta = encode_meta(node.meta, config.core.max_meta_bytes);
    if (!meta) return err(fault("meta", meta_key_reason(meta.error())));

    if (node.runtime_threads == 0) return err(fault("runtime_threads", "must be at least 1"));

    NetConfig net;
    net.core = std::move(core);
    net.name = node.name;
    net.meta = std::move(*meta);
    for (const Seed& seed : node.seeds) {
        if (const auto* addr = std::get_if<SocketAddress>(&seed))
            net.seed_addrs.push_back(*addr);
        else
            net.seed_hosts.push_back(std::get<HostSeed>(seed));
    }
    net.resolve_timeout = node.resolve_timeout;
    net.bind = node.bind;
    net.advertise = node.advertise;
    net.max_inbound_streams = node.max_inbound_streams;
    net.max_inbound_streams_per_ip = node.max_inbound_streams_per_ip;
    net.max_inbound_bytes_per_ip = node.max_inbound_bytes_per_ip;
    net.tcp_header_timeout = node.tcp_header_timeout;
    net.event_buffer = node.event_buffer;

    if (auto limit = network_limit_fault(net)) return err(*limit);
    return net;
}

}  // namespace corvane::net
