#include "net/settings.hpp"

namespace corvane::net {

std::vector<Seed> collect_seeds(const NetConfig& config) {
    std::vector<Seed> seeds;
    seeds.reserve(config.seed_addrs.size() + config.seed_hosts.size());
    for (const auto& a : config.seed_addrs) seeds.emplace_back(a);
    for (const auto& h : config.seed_hosts) seeds.emplace_back(h);
    return seeds;
}

std::uint64_t ip_byte_budget(const NetConfig& config) noexcept {
    if (config.max_inbound_bytes_per_ip) return *config.max_inbound_bytes_per_ip;
    return core::sat_add(config.core.max_stream_frame, 4);
}

}  // namespace corvane::net
