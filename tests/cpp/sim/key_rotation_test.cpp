#include <gtest/gtest.h>

#include <array>

#include "proto/key.hpp"
#include "scenario_support.hpp"
#include "support/keys.hpp"

namespace corvane::sim {
namespace {

using namespace testing;
using core::output::MemberDead;
using core::output::MemberSuspect;

using test_keys::filled_key;

// Runs `command` on every node, one second apart, with traffic flowing in
// between, and checks each answer.
template <class MakeCommand>
void on_every_node(Cluster& c, MakeCommand make) {
    for (std::size_t i = 0; i < c.size(); ++i) {
        const std::uint64_t seq = c.command(i, make());
        const auto r = c.reply(i, seq);
        ASSERT_TRUE(r) << c.name(i);
        EXPECT_EQ(r->result, core::ReplyResult::Done) << c.name(i) << " detail " << r->value;
        c.run_for(seconds(1));
    }
}

// An encrypted cluster moves from key A to key B the safe way: B installed
// everywhere, then used everywhere, then A removed everywhere. At no step
// may any member fail to open another's packets, nor suspect anyone.
// Members start seconds apart, so their packet clocks disagree at first.
TEST(KeyRotation, InstallUseRemoveAcrossTheClusterNeverSplitsIt) {
    ClusterOptions o = lan_cluster(8, 81);
    o.start_spread = seconds(3);
    o.config = [](std::size_t) {
        core::CoreConfig cfg = core::preset_config(core::Preset::Lan);
        std::vector<proto::Key> keys;
        keys.push_back(filled_key(1));
        cfg.security = std::move(keys);
        return cfg;
    };
    Cluster c(std::move(o));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(5));

    on_every_node(c, [] { return core::command::InstallKey{filled_key(2)}; });
    on_every_node(c, [] { return core::command::UseKey{filled_key(2)}; });
    on_every_node(c, [] { return core::command::RemoveKey{filled_key(1)}; });
    c.run_for(seconds(60));

    EXPECT_TRUE(converged(c));
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c.core(i).key_ids(), std::vector<proto::KeyId>{proto::key_id(filled_key(2))}) << c.name(i);
        EXPECT_EQ(c.core(i).stats().decrypt_failures, 0u) << c.name(i);
        EXPECT_EQ(c.core(i).stats().replays_dropped, 0u) << c.name(i);
    }
    EXPECT_EQ(c.network().streams_rejected, 0u);
    EXPECT_EQ(count_all<MemberSuspect>(c), 0u);
    EXPECT_EQ(count_all<MemberDead>(c), 0u);
    expect_no_core_faults(c);
}

// A node holding another key is turned away at the stream header check of
// every seed it tries, and no member ever admits it.
TEST(KeyRotation, NodeWithAnotherKeyCannotJoin) {
    ClusterOptions o = lan_cluster(5, 82);
    o.config = [](std::size_t i) {
        core::CoreConfig cfg = core::preset_config(core::Preset::Lan);
        std::vector<proto::Key> keys;
        keys.push_back(filled_key(i == 4 ? 9 : 1));
        cfg.security = std::move(keys);
        return cfg;
    };
    Cluster c(std::move(o));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return c.reply(4, 0).has_value(); }));
    EXPECT_EQ(c.reply(4, 0)->result, core::ReplyResult::Refused);
    EXPECT_EQ(c.reply(4, 0)->value, static_cast<std::uint64_t>(core::RefusalDetail::JoinFailed));
    EXPECT_EQ(c.network().streams_rejected, c.core(4).config().join_retries);
    c.run_for(seconds(120));
    EXPECT_TRUE(converged_within(c, range(0, 4)));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(state_seen(c, i, 4).has_value()) << c.name(i);
    EXPECT_EQ(c.core(4).table().size(), 0u);
    expect_no_core_faults(c);
}

}  // namespace
}  // namespace corvane::sim
