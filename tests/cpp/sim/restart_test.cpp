#include <gtest/gtest.h>

#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;
using core::output::MemberDead;
using core::output::MemberJoined;
using core::output::MemberLeft;

// A node restarts under its name and address with a newer generation.
// Members that still hold the old run live see it leave and the new one
// join; members that had already declared it dead see it join again.
// Either way the cluster ends with the new generation everywhere.
struct RestartCase {
    const char* what;
    bool wait_for_death;
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, NewGenerationReplacesTheOldRunEverywhere) {
    Cluster c(lan_cluster(8, 91));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(5));

    const std::size_t node = 3;
    const std::uint64_t old_generation = c.core(node).local().generation;
    c.crash(node);
    if (GetParam().wait_for_death)
        ASSERT_TRUE(c.run_until(c.now() + seconds(60), [&] { return all_see(c, node, proto::MemberState::Dead); }));
    else
        c.run_for(millis(200));
    c.restart(node);
    const std::uint64_t new_generation = c.core(node).local().generation;
    ASSERT_NE(new_generation, old_generation);

    ASSERT_TRUE(c.run_until(c.now() + seconds(30), [&] { return converged(c); }));
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i == node) continue;
        EXPECT_EQ(c.core(i).table().find(proto::as_bytes(c.name(node)))->generation, new_generation) << c.name(i);
        const auto joins = outputs_about<MemberJoined>(c, i, node);
        ASSERT_EQ(joins.size(), 2u) << c.name(i);
        EXPECT_EQ(joins.back().second->info.generation, new_generation);
        if (GetParam().wait_for_death) {
            EXPECT_EQ(outputs_about<MemberDead>(c, i, node).size(), 1u) << c.name(i);
            EXPECT_TRUE(outputs_about<MemberLeft>(c, i, node).empty()) << c.name(i);
        } else {
            const auto left = outputs_about<MemberLeft>(c, i, node);
            ASSERT_EQ(left.size(), 1u) << c.name(i);
            EXPECT_EQ(left[0].second->info.generation, old_generation);
            EXPECT_EQ(left[0].second->info.state, proto::MemberState::Left);
            EXPECT_TRUE(outputs_about<MemberDead>(c, i, node).empty()) << c.name(i);
        }
    }
    // The old run's claims must not come back to haunt the new one.
    c.run_for(seconds(90));
    EXPECT_TRUE(converged(c));
    EXPECT_EQ(c.core(node).stats().refutations, 0u);
    expect_no_core_faults(c);
}

INSTANTIATE_TEST_SUITE_P(Lan, Restart,
                         ::testing::Values(RestartCase{"before anyone noticed", false},
                                           RestartCase{"after it was declared dead", true}),
                         [](const auto& info) { return info.param.wait_for_death ? "AfterDeath" : "Quick"; });

}  // namespace
}  // namespace corvane::sim
