#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/time.hpp"
#include "proto/address.hpp"

namespace corvane::net {

using core::Duration;
using proto::SocketAddress;

// A seed written as a host name and port, resolved when it is used.
struct HostSeed {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostSeed&) const = default;
};

using Seed = std::variant<SocketAddress, HostSeed>;

// The validated settings of one node as the network node reads them.
struct NetConfig {
    core::CoreConfig core;
    std::string name;
    proto::Bytes meta;  // already encoded as metadata tags
    std::vector<SocketAddress> seed_addrs;
    std::vector<HostSeed> seed_hosts;
    Duration resolve_timeout;
    SocketAddress bind;
    std::optional<SocketAddress> advertise;
    std::uint64_t max_inbound_streams = 0;
    std::uint64_t max_inbound_streams_per_ip = 0;
    std::optional<std::uint64_t> max_inbound_bytes_per_ip;
    Duration tcp_header_timeout;
    std::uint64_t event_buffer = 0;
};

// What the actor and the stream connections read, built once at start.
struct StreamSettings {
    std::vector<Seed> seeds;
    Duration rejoin_interval;
    std::uint64_t max_stream_frame = 0;
    Duration tcp_timeout;
    Duration tcp_header_timeout;
    std::uint64_t max_inbound_streams = 0;
    std::uint64_t max_inbound_streams_per_ip = 0;
    std::uint64_t ip_byte_budget = 0;
};

// The network node's own limits, in their order, or nothing: checked when
// a settings record is validated and again when a node starts.
std::optional<core::ConfigError> network_limit_fault(const NetConfig& config) noexcept;

// Address seeds first, in order, then host seeds, in order.
std::vector<Seed> collect_seeds(const NetConfig& config);

// The bytes one address may hold buffered: the setting, or one largest
// frame with its prefix.
std::uint64_t ip_byte_budget(const NetConfig& config) noexcept;

}  // namespace corvane::net
