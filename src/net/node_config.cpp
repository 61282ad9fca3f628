// The settings record: its presets and the whole-record checks that turn it
// into the network node's settings.
#include "net/node_config.hpp"

#include <variant>

#include "net/log.hpp"
#include "net/sockets.hpp"

namespace corvane::net {

namespace {

// The target of the plaintext warning that validate_config logs.
constexpr std::string_view kConfigTarget = "_corvane::config";
constexpr std::size_t kMaxNameBytes = 64;

core::ConfigError fault(std::string_view field, std::string_view reason) noexcept { return {field, reason}; }

}  // namespace

NodeSettings preset_node_settings(Preset preset, std::string name) {
    NodeSettings s;
    s.name = std::move(name);
    // A Local node bound to loopback is what lets validate_config accept it without keys.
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

// Starts with an empty KeyList and records the preset, which validate_config later reads for the
// keyless loopback case.
Config Config::from_preset(Preset preset, std::string name) {
    return Config{core::preset_settings(preset), preset_node_settings(preset, std::move(name)), KeyList{}, preset};
}

Config Config::from_preset(Preset preset) { return from_preset(preset, default_node_name()); }

bool is_loopback(const SocketAddress& address) noexcept {
    if (address.is_v4()) return address.ip[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip == kV6Loopback;
}

// The checks run in a fixed order, and the first failure returns: encryption, core settings, name,
// meta, runtime_threads, then the network limits on the assembled result.
Result<NetConfig, core::ConfigError> validate_config(const Config& config, bool warn_plaintext) {
    const NodeSettings& node = config.node;

    // Sealed with the keys given; plaintext only by explicit choice, or for
    // a local node that nobody off this host can reach.
    std::optional<std::vector<proto::Key>> security;
    // The keys are cloned, so the returned settings and the caller's record each hold their own
    // key blocks.
    if (!config.keys.empty()) {
        security = core::clone_keys(config.keys.keys());
    } else if (node.insecure_plaintext) {
        if (warn_plaintext)
            log::emit(log::Level::Warn, kConfigTarget, "running without encryption: insecure_plaintext is set");
    } else if (!(config.preset == Preset::Local && is_loopback(node.bind))) {
        return err(fault("keys", "are required unless insecure_plaintext is set, or local() binds loopback"));
    }

    core::CoreConfig core(config.core, std::move(security));
    // A core fault is reported before any node fault, even when the name is also bad.
    if (auto checked = core.validate(); !checked) return err(checked.error());

    // The length is in bytes: a 64-byte name passes and a 65-byte name fails.
    if (node.name.empty() || node.name.size() > kMaxNameBytes) return err(fault("name", "must be 1 to 64 bytes"));

    auto meta = encode_meta(node.meta, config.core.max_meta_bytes);
    // meta_key_reason supplies the text for every fault here, TooLarge included.
    if (!meta) return err(fault("meta", meta_key_reason(meta.error())));

    if (node.runtime_threads == 0) return err(fault("runtime_threads", "must be at least 1"));

    NetConfig net;
    net.core = std::move(core);
    net.name = node.name;
    net.meta = std::move(*meta);
    // Each seed goes to one of two lists by its alternative, and the order within each list is
    // kept.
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

    // This runs last because it inspects the assembled NetConfig, not the record.
    if (auto limit = network_limit_fault(net)) return err(*limit);
    return net;
}

}  // namespace corvane::net
