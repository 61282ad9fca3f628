/*
 * Checks a NetConfig's network limits and derives values from it. The first limit broken comes
 * back as a ConfigError; the other functions build the seed list and the byte budget for one
 * address.
 */
#include "net/settings.hpp"

namespace corvane::net {

std::optional<core::ConfigError> network_limit_fault(const NetConfig& c) noexcept {
    using core::ConfigError;
    // Checks run in a fixed order and return at the first fault, so one call reports one error.
    if (c.max_inbound_streams == 0) return ConfigError{"max_inbound_streams", "must be at least 1"};
    if (c.max_inbound_streams_per_ip == 0) return ConfigError{"max_inbound_streams_per_ip", "must be at least 1"};
    // The floor is max_stream_frame plus 4: a frame limit of 65536 requires at least 65540.
    if (c.max_inbound_bytes_per_ip && *c.max_inbound_bytes_per_ip < core::sat_add(c.core.max_stream_frame, 4))
        return ConfigError{"max_inbound_bytes_per_ip",
                           "must hold one max_stream_frame frame and its 4-byte length prefix"};
    if (c.tcp_header_timeout.is_zero()) return ConfigError{"tcp_header_timeout", "must be positive"};
    if (c.event_buffer == 0) return ConfigError{"event_buffer", "must be at least 1"};
    return std::nullopt;
}

std::vector<Seed> collect_seeds(const NetConfig& config) {
    std::vector<Seed> seeds;
    seeds.reserve(config.seed_addrs.size() + config.seed_hosts.size());
    for (const auto& a : config.seed_addrs) seeds.emplace_back(a);
    for (const auto& h : config.seed_hosts) seeds.emplace_back(h);
    return seeds;
}

std::uint64_t ip_byte_budget(const NetConfig& config) noexcept {
    if (config.max_inbound_bytes_per_ip) return *config.max_inbound_bytes_per_ip;
    // Unset, the budget is exactly the smallest value the check above accepts.
    return core::sat_add(config.core.max_stream_frame, 4);
}

}  // namespace corvane::net
