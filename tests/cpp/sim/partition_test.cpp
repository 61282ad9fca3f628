#include <gtest/gtest.h>

#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;
using core::output::MemberDead;

// A 10-node cluster split 6 + 4 until each side has declared the other side
// dead, then healed. Healed at once, each side still holds the other as
// Dead: gossip to the dead, the reconnect push-pull and refutation must
// merge it, with the background rejoin switched off. Healed after the dead
// have been reaped, nobody remembers anyone across the cut, and only the
// rejoin through the seed can.
struct HealCase {
    const char* name;
    Nanos wait_after_split;
    bool rejoin;
};

class Partition : public ::testing::TestWithParam<HealCase> {};

TEST_P(Partition, SixFourSplitHealsAfterTheCutIsRemoved) {
    const HealCase p = GetParam();
    ClusterOptions o = lan_cluster(10, 71);
    o.config = [rejoin = p.rejoin](std::size_t) {
        core::CoreConfig cfg = core::preset_config(core::Preset::Lan);
        if (!rejoin) cfg.rejoin_interval = {};
        return cfg;
    };
    Cluster c(std::move(o));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(5));

    const auto big = range(0, 6);
    const auto small = range(6, 10);
    c.partitions().split({big, small});
    const auto across = [&](auto&& holds) {
        for (const std::size_t i : big)
            for (const std::size_t j : small)
                if (!holds(state_seen(c, i, j)) || !holds(state_seen(c, j, i))) return false;
        return true;
    };
    const auto dead = [](auto s) { return s == proto::MemberState::Dead; };
    const auto each_side_alone = [&] { return converged_within(c, big) && converged_within(c, small) && across(dead); };
    ASSERT_TRUE(c.run_until(c.now() + seconds(120), each_side_alone, millis(100))) << "the sides never gave up";
    // Each side still works: nobody within a side was declared dead.
    for (const auto* side : {&big, &small})
        for (const std::size_t i : *side)
            for (const std::size_t j : *side) EXPECT_TRUE(outputs_about<MemberDead>(c, i, j).empty()) << i << " " << j;

    c.run_for(p.wait_after_split);
    const auto& cfg = c.core(0).config();
    Nanos bound = 0;
    if (p.rejoin) {
        ASSERT_TRUE(across([](auto s) { return !s.has_value(); })) << "the dead were not reaped yet";
        // The next rejoin, after one stuck in its retries across the cut.
        const Nanos retries = cfg.join_retries * cfg.tcp_timeout.as_nanos() + 3 * cfg.probe_interval.as_nanos();
        bound = cfg.rejoin_interval.as_nanos() + retries + seconds(10);
    } else {
        ASSERT_TRUE(across(dead));
        bound = cfg.reconnect_interval.as_nanos() + seconds(10);
    }
    c.partitions().heal();
    const Nanos healed = c.now();
    const auto merged = c.run_until(
        healed + bound, [&] { return converged(c); }, millis(100));
    ASSERT_TRUE(merged) << "not one cluster " << secs(bound) << " s after the heal";
    std::printf("%s: merged %.1f s after the heal\n", p.name, secs(*merged - healed));
    c.run_for(seconds(30));
    EXPECT_TRUE(converged(c));
    expect_no_core_faults(c);
}

INSTANTIATE_TEST_SUITE_P(Lan, Partition,
                         ::testing::Values(HealCase{"HealedWhileDead", 0, false},
                                           HealCase{"HealedAfterReaping", seconds(40), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::sim
