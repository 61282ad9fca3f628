#include <gtest/gtest.h>

#include <array>

#include "proto/key.hpp"
#include "scenario_support.hpp"
#include "support/keys.hpp"

namespace corvane::sim {
namespace {

using namespace testing;

ClusterOptions encrypted(std::size_t nodes, std::uint64_t seed) {
    ClusterOptions o = lan_cluster(nodes, seed);
    o.config = [](std::size_t) {
        core::CoreConfig cfg = core::preset_config(core::Preset::Lan);
        std::vector<proto::Key> keys;
        keys.push_back(test_keys::filled_key(0x42));
        cfg.security = std::move(keys);
        return cfg;
    };
    return o;
}

// How far apart the members' packet clocks read at this instant.
std::uint64_t clock_spread_ms(const Cluster& c) {
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const std::uint64_t ms = c.core(i).replay().local_ms(c.protocol_time(i));
        lo = std::min(lo, ms);
        hi = std::max(hi, ms);
    }
    return hi - lo;
}

// Packet clocks start at each node's uptime, so members that have run for
// hours or days apart stamp their packets hours or days apart. A member
// follows one large jump, then refuses another for a replay window; joins
// refused that way succeed at the next background rejoin. The cluster ends
// on one clock, with nothing suspected and every packet opened.
class UptimeSpread : public ::testing::TestWithParam<Nanos> {};

TEST_P(UptimeSpread, MembersOnClocksFarApartConvergeOnOneClock) {
    const Nanos step = GetParam();
    ClusterOptions o = encrypted(8, 111);
    o.uptime = [step](std::size_t i) { return i * step; };
    Cluster c(std::move(o));
    const Nanos bound = core::preset_config(core::Preset::Lan).rejoin_interval.as_nanos() + seconds(30);
    ASSERT_TRUE(c.run_until(
        bound, [&] { return converged(c); }, millis(100)));
    c.run_for(seconds(120));
    EXPECT_TRUE(converged(c));
    // Within the latency of the network and the stamping of packets in whole
    // milliseconds.
    EXPECT_LE(clock_spread_ms(c), 5u);
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.core(i).stats().decrypt_failures, 0u) << c.name(i);
    EXPECT_EQ(count_all<core::output::MemberSuspect>(c), 0u);
    expect_no_core_faults(c);
}

INSTANTIATE_TEST_SUITE_P(Lan, UptimeSpread, ::testing::Values(seconds(10), seconds(3600), seconds(30 * 86400)));

// A member restarted into a cluster that has run for an hour stamps its
// first request an hour in the past. The seed answers the stale request with
// itself alone; the joiner takes up the cluster's clock from that answer and
// asks once more, and is a full member at once.
TEST(EncryptedRestart, RestartedMemberCatchesUpWithTheClusterClock) {
    Cluster c(encrypted(8, 112));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(3600));
    c.restart(3);
    const Nanos restarted = c.now();
    ASSERT_TRUE(c.run_until(
        restarted + seconds(5), [&] { return converged(c); }, millis(1)));
    EXPECT_EQ(c.reply(3, 0)->result, core::ReplyResult::Joined);
    EXPECT_EQ(c.core(3).stats().push_pulls, 1u);
    EXPECT_EQ(c.core(0).stats().replays_dropped, 1u) << "the stale request";
    EXPECT_LE(clock_spread_ms(c), 5u);
    c.run_for(seconds(60));
    EXPECT_TRUE(converged(c));
    expect_no_core_faults(c);
}

}  // namespace
}  // namespace corvane::sim
