#include <gtest/gtest.h>

#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;
using core::output::MemberDead;
using core::output::MemberRecovered;
using core::output::MemberSuspect;

struct CrashCase {
    std::size_t nodes;
    StreamFailure down_peer;
    std::uint64_t seed;
};

class CrashDetection : public ::testing::TestWithParam<CrashCase> {};

// A crashed member is suspected by someone within the probe bound, and every
// member then declares it dead no sooner than the minimum suspicion timeout
// and no later than the unconfirmed timeout plus dissemination.
TEST_P(CrashDetection, SuspectThenDeadEverywhereWithinTheLifeguardBound) {
    const CrashCase p = GetParam();
    ClusterOptions o = lan_cluster(p.nodes, p.seed);
    o.down_peer = p.down_peer;
    Cluster c(std::move(o));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(10));

    const std::size_t victim = p.nodes / 2;
    const Nanos crashed = c.now();
    c.crash(victim);
    const DetectionBounds b = detection_bounds(core::preset_config(core::Preset::Lan), p.nodes);
    const Nanos limit = crashed + b.first_suspicion + b.max_timeout + b.dissemination;
    ASSERT_TRUE(c.run_until(limit + seconds(60), [&] { return all_see(c, victim, proto::MemberState::Dead); }))
        << "not dead everywhere";

    Nanos first_suspicion = ~Nanos{0};
    for (std::size_t i = 0; i < c.size(); ++i)
        for (const auto& [at, e] : outputs_about<MemberSuspect>(c, i, victim))
            first_suspicion = std::min(first_suspicion, at);
    ASSERT_NE(first_suspicion, ~Nanos{0}) << "dead without ever being suspected";
    EXPECT_LE(first_suspicion - crashed, b.first_suspicion) << secs(first_suspicion - crashed);

    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i == victim) continue;
        const auto deaths = outputs_about<MemberDead>(c, i, victim);
        ASSERT_EQ(deaths.size(), 1u) << c.name(i);
        const Nanos after = deaths[0].first - first_suspicion;
        EXPECT_GE(after, b.min_timeout) << c.name(i) << " declared the death too soon: " << secs(after);
        EXPECT_LE(after, b.max_timeout + b.dissemination) << c.name(i) << " too late: " << secs(after);
    }
    // Nobody else was suspected on the way.
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i == victim) continue;
        EXPECT_EQ(count_about<MemberSuspect>(c, i), 0u) << c.name(i);
    }
    expect_no_core_faults(c);
}

INSTANTIATE_TEST_SUITE_P(Lan, CrashDetection,
                         ::testing::Values(CrashCase{8, StreamFailure::Refused, 21},
                                           CrashCase{8, StreamFailure::Silent, 22},
                                           CrashCase{24, StreamFailure::Silent, 23},
                                           CrashCase{50, StreamFailure::Refused, 24}));

// A member cut off from everyone just long enough to fail a probe is
// suspected; once it hears of it, it refutes with a higher incarnation and
// nobody declares it dead.
TEST(Refutation, SuspectedLiveMemberRefutesAndStaysAlive) {
    Cluster c(lan_cluster(6, 31));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(5));

    const std::size_t target = 2;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < c.size(); ++i)
        if (i != target) others.push_back(i);
    c.partitions().split({{target}, others});
    const auto suspected =
        c.run_until(c.now() + seconds(20), [&] { return count_about<MemberSuspect>(c, target) > 0; });
    ASSERT_TRUE(suspected) << "never suspected while cut off";
    c.partitions().heal();

    // Suspected members refute only what reaches them; give gossip and the
    // buddy system a few probe periods.
    const auto refuted = c.run_until(c.now() + seconds(20), [&] {
        for (const std::size_t i : others)
            if (state_seen(c, i, target) != proto::MemberState::Alive) return false;
        return true;
    });
    ASSERT_TRUE(refuted) << "the suspicion was never refuted";
    EXPECT_GE(c.core(target).stats().refutations, 1u);
    EXPECT_GT(c.core(target).local().incarnation, 0u);
    for (const std::size_t i : others)
        EXPECT_EQ(c.core(i).table().find(proto::as_bytes(c.name(target)))->incarnation,
                  c.core(target).local().incarnation);

    c.run_for(seconds(60));
    EXPECT_TRUE(converged(c));
    EXPECT_EQ(count_all<MemberDead>(c), 0u) << "a live member was declared dead";
    // Whoever had it suspected saw it recover.
    for (const std::size_t i : others)
        EXPECT_EQ(outputs_about<MemberSuspect>(c, i, target).size(),
                  outputs_about<MemberRecovered>(c, i, target).size())
            << c.name(i);
    expect_no_core_faults(c);
}

// Ten percent of datagrams lost for ten minutes: probes fail now and then
// and members are suspected, but indirect probes, the TCP fallback and
// refutation keep every live member from being declared dead.
class TenPercentLoss : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(TenPercentLoss, DeclaresNoLiveMemberDead) {
    ClusterOptions o = lan_cluster(24, GetParam());
    o.link.loss = 0.10;
    Cluster c(std::move(o));
    ASSERT_TRUE(c.run_until(seconds(60), [&] { return converged(c); }));
    c.run_for(seconds(600));
    EXPECT_EQ(count_all<MemberDead>(c), 0u);
    EXPECT_TRUE(converged(c));
    std::uint64_t failed = 0;
    for (std::size_t i = 0; i < c.size(); ++i) failed += c.core(i).stats().probes_failed;
    // The loss did bite: without failed probes this would prove nothing.
    EXPECT_GT(failed, 0u);
    std::printf("10%% loss, 24 nodes, 600 s: %zu suspicion events, %llu failed probes\n", count_all<MemberSuspect>(c),
                static_cast<unsigned long long>(failed));
    expect_no_core_faults(c);
}

INSTANTIATE_TEST_SUITE_P(Lan, TenPercentLoss, ::testing::Values(41, 42, 43));

}  // namespace
}  // namespace corvane::sim
