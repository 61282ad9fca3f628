#include <gtest/gtest.h>

#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;

// Every node joins node 0 at once; the join's push-pull and then gossip and
// periodic push-pull must spread every member to every other.
TEST(Convergence, FiveNodesJoiningOneSeed) {
    Cluster c(lan_cluster(5, 11));
    const auto at = c.run_until(seconds(30), [&] { return converged(c); });
    ASSERT_TRUE(at) << "not converged after 30 s";
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c.core(i).table().size(), 4u) << c.name(i);
        // Each member was announced once as it joined, never lost again.
        EXPECT_EQ(outputs_of<core::output::MemberJoined>(c, i).size(), 4u) << c.name(i);
    }
    // Settled: nothing is suspected in a quiet cluster.
    c.run_for(seconds(60));
    EXPECT_TRUE(converged(c));
    EXPECT_EQ(count_all<core::output::MemberSuspect>(c), 0u);
    expect_no_core_faults(c);
}

// Fifty nodes started within two seconds of each other, all through one seed.
TEST(Convergence, FiftyNodesJoiningOneSeed) {
    ClusterOptions o = lan_cluster(50, 12);
    o.start_spread = seconds(2);
    Cluster c(std::move(o));
    const auto at = c.run_until(
        seconds(60), [&] { return converged(c); }, millis(50));
    ASSERT_TRUE(at) << "not converged after 60 s";
    std::printf("50 nodes converged at %.2f s\n", secs(*at));
    // Every start-up join was answered by the seed (node 0 is its own seed
    // and has nobody to ask).
    for (std::size_t i = 0; i < c.size(); ++i) {
        const auto join = c.reply(i, 0);
        ASSERT_TRUE(join) << c.name(i);
        EXPECT_EQ(join->result, core::ReplyResult::Joined) << c.name(i);
        EXPECT_EQ(join->value, i == 0 ? 0u : 1u) << c.name(i);
    }
    c.run_for(seconds(30));
    EXPECT_TRUE(converged(c));
    EXPECT_EQ(count_all<core::output::MemberSuspect>(c), 0u);
    expect_no_core_faults(c);
}

// On link-local IPv6 every node's own address carries a scope id that the
// wire drops: the copies of it that come back must still be recognised as
// the node's own, or it would report a name conflict with itself and join
// itself.
TEST(Convergence, ScopedIpv6AddressesAreRecognisedAsTheNodesOwn) {
    ClusterOptions o = lan_cluster(6, 13);
    o.ipv6_link_local = true;
    Cluster c(std::move(o));
    ASSERT_NE(c.address(0).scope_id, 0u);
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(60));
    EXPECT_TRUE(converged(c));
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c.core(i).stats().name_conflicts, 0u) << c.name(i);
        EXPECT_TRUE(outputs_of<core::output::NameConflict>(c, i).empty()) << c.name(i);
        // Node 0 is its own seed: its join has nobody to ask.
        const auto join = c.reply(i, 0);
        ASSERT_TRUE(join) << c.name(i);
        EXPECT_EQ(join->result, core::ReplyResult::Joined);
        EXPECT_EQ(join->value, i == 0 ? 0u : 1u) << c.name(i);
    }
    EXPECT_EQ(count_all<core::output::MemberSuspect>(c), 0u);
    expect_no_core_faults(c);
}

// A busy run: loss, duplicates, reordering, staggered starts, a crash, a
// partition and its heal, a leave, streams of every kind.
std::uint64_t busy_run(std::uint64_t seed) {
    ClusterOptions o = lan_cluster(12, seed);
    o.link.loss = 0.05;
    o.link.duplicate = 0.02;
    o.link.reorder = 0.05;
    o.start_spread = seconds(2);
    Cluster c(std::move(o));
    c.at(seconds(20), [&c] { c.crash(4); });
    c.at(seconds(30), [&c] { c.partitions().split({range(0, 7), range(7, 12)}); });
    c.at(seconds(60), [&c] { c.partitions().heal(); });
    c.at(seconds(70), [&c] { c.command(9, core::command::Leave{}); });
    c.run_until(seconds(120));
    std::printf("seed %llu: trace hash %016llx after %llu events\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(c.trace_hash()), static_cast<unsigned long long>(c.events_processed()));
    return c.trace_hash();
}

TEST(Determinism, SameSeedSameTraceDifferentSeedDifferentTrace) {
    const std::uint64_t first = busy_run(7);
    EXPECT_EQ(busy_run(7), first);
    EXPECT_NE(busy_run(8), first);
}

}  // namespace
}  // namespace corvane::sim
