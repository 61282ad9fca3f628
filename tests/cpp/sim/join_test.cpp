#include <gtest/gtest.h>

#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;

// A join to a seed that cannot be reached: tried join_retries times with the
// waits doubling from one probe interval, then refused as failed. A refused
// connection fails each try at once; an unreachable seed leaves every try to
// the core's stream timeout.
struct UnreachableSeed {
    const char* name;
    bool crash_seed;  // else a cut between the two
    StreamFailure down_peer;
    Nanos expected;  // from the command to the answer
};

class JoinUnreachableSeed : public ::testing::TestWithParam<UnreachableSeed> {};

TEST_P(JoinUnreachableSeed, RetriesWithBackOffThenFails) {
    const UnreachableSeed p = GetParam();
    ClusterOptions o = lan_cluster(2, 101);
    o.join_at_start = false;
    o.down_peer = p.down_peer;
    Cluster c(std::move(o));
    c.run_for(millis(1));
    if (p.crash_seed)
        c.crash(0);
    else
        c.partitions().cut_both(0, 1);

    const Nanos asked = c.now();
    const std::uint64_t seq = c.command(1, core::command::Join{{c.address(0)}});
    const auto answered = c.run_until(
        asked + seconds(120), [&] { return c.reply(1, seq).has_value(); }, millis(1));
    ASSERT_TRUE(answered);
    const core::output::Reply r = *c.reply(1, seq);
    EXPECT_EQ(r.result, core::ReplyResult::Refused);
    EXPECT_EQ(r.value, static_cast<std::uint64_t>(core::RefusalDetail::JoinFailed));
    EXPECT_EQ(c.core(1).stats().push_pull_failures, c.core(1).config().join_retries);
    // Round trips of the simulated network add a few milliseconds.
    EXPECT_GE(*answered - asked, p.expected);
    EXPECT_LE(*answered - asked, p.expected + millis(50)) << secs(*answered - asked);
    expect_no_core_faults(c);
}

// lan: join_retries 3, probe_interval 1 s, tcp_timeout 10 s.
INSTANTIATE_TEST_SUITE_P(Lan, JoinUnreachableSeed,
                         ::testing::Values(UnreachableSeed{"Refused", true, StreamFailure::Refused, seconds(3)},
                                           UnreachableSeed{"Down", true, StreamFailure::Silent, seconds(33)},
                                           UnreachableSeed{"Cut", false, StreamFailure::Refused, seconds(33)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::sim
