// The settings records the network node reads: the seed list and the
// per-address byte budget derived from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "net/settings.hpp"

namespace corvane::net {
namespace {

TEST(Settings, AddressSeedsComeBeforeHostSeedsEachInTheirOrder) {
    NetConfig config;
    config.seed_hosts = {HostSeed{"seed-a.example", 7946}, HostSeed{"seed-b.example", 7947}};
    config.seed_addrs = {SocketAddress::v4({10, 0, 0, 1}, 7946), SocketAddress::v4({10, 0, 0, 2}, 7946)};
    const std::vector<Seed> expected{
        config.seed_addrs[0],
        config.seed_addrs[1],
        config.seed_hosts[0],
        config.seed_hosts[1],
    };
    std::vector<Seed> seeds = collect_seeds(config);
    EXPECT_EQ(seeds, expected);
    // The host names are copies: the list outlives a change to the settings.
    config.seed_hosts[0].host = "changed";
    EXPECT_EQ(std::get<HostSeed>(seeds[2]).host, "seed-a.example");

    EXPECT_TRUE(collect_seeds(NetConfig{}).empty());
}

TEST(Settings, ByteBudgetPerAddress) {
    struct Case {
        std::optional<std::uint64_t> setting;
        std::uint64_t max_stream_frame;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {std::nullopt, 100, 104},
        {std::nullopt, UINT64_MAX - 5, UINT64_MAX - 1},
        {std::nullopt, UINT64_MAX - 4, UINT64_MAX},
        {std::nullopt, UINT64_MAX - 3, UINT64_MAX},
        {std::nullopt, UINT64_MAX, UINT64_MAX},
        {std::uint64_t{50}, 100, 50},
        {std::uint64_t{1} << 40, 100, std::uint64_t{1} << 40},
    };
    for (const auto& c : cases) {
        NetConfig config;
        config.max_inbound_bytes_per_ip = c.setting;
        config.core.max_stream_frame = c.max_stream_frame;
        EXPECT_EQ(ip_byte_budget(config), c.budget) << c.max_stream_frame;
    }
}

}  // namespace
}  // namespace corvane::net
