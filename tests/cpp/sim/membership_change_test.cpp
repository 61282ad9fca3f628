#include <gtest/gtest.h>

#include <string>

#include "proto/meta_tags.hpp"
#include "scenario_support.hpp"

namespace corvane::sim {
namespace {

using namespace testing;
using core::output::MemberDead;
using core::output::MemberLeft;
using core::output::MemberSuspect;
using core::output::MemberUpdated;

// A leave is gossiped as a leave: every member records the leaver as Left
// (never Dead or Suspect), and the leaver's command is answered once its
// announcement has been spread.
TEST(Leave, SpreadsToEveryMemberAndTheLeaverIsAnswered) {
    Cluster c(lan_cluster(8, 51));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));
    c.run_for(seconds(5));

    const std::size_t leaver = 5;
    const Nanos asked = c.now();
    const std::uint64_t seq = c.command(leaver, core::command::Leave{});
    const auto answered = c.run_until(c.now() + seconds(10), [&] { return c.reply(leaver, seq).has_value(); });
    ASSERT_TRUE(answered) << "the leave was never answered";
    EXPECT_EQ(c.reply(leaver, seq)->result, core::ReplyResult::Done);
    // Answered once its own leave has been sent its full number of times,
    // which the gossip started by the leave does within a few rounds.
    EXPECT_LE(*answered - asked, seconds(2));

    ASSERT_TRUE(c.run_until(c.now() + seconds(10), [&] { return all_see(c, leaver, proto::MemberState::Left); }));
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i == leaver) continue;
        EXPECT_EQ(outputs_about<MemberLeft>(c, i, leaver).size(), 1u) << c.name(i);
    }
    // The leaver stays quiet and nobody mistakes the departure for a failure,
    // also after the dead-member reclaim time has passed.
    c.run_for(seconds(60));
    EXPECT_EQ(count_about<MemberSuspect>(c, leaver), 0u);
    EXPECT_EQ(count_about<MemberDead>(c, leaver), 0u);
    EXPECT_TRUE(converged(c));
    expect_no_core_faults(c);
}

proto::Bytes meta(std::string_view role) {
    proto::Bytes out;
    proto::encode_meta_pair(out, "role", role);
    return out;
}

// Two metadata changes in a row: every other member sees each as one
// MemberUpdated carrying the new metadata and the one it replaced.
TEST(Metadata, ChangesReachEveryMemberWithThePreviousValue) {
    Cluster c(lan_cluster(8, 61));
    ASSERT_TRUE(c.run_until(seconds(30), [&] { return converged(c); }));

    const std::size_t owner = 3;
    const auto everyone_has = [&](const proto::Bytes& want) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (i == owner) continue;
            const core::Member* m = c.core(i).table().find(proto::as_bytes(c.name(owner)));
            if (!m || m->meta != want) return false;
        }
        return true;
    };
    const std::uint64_t first = c.command(owner, core::command::SetMeta{meta("db")});
    EXPECT_EQ(c.reply(owner, first)->result, core::ReplyResult::Done);
    ASSERT_TRUE(c.run_until(c.now() + seconds(10), [&] { return everyone_has(meta("db")); }));
    const std::uint64_t second = c.command(owner, core::command::SetMeta{meta("cache")});
    EXPECT_EQ(c.reply(owner, second)->result, core::ReplyResult::Done);
    ASSERT_TRUE(c.run_until(c.now() + seconds(10), [&] { return everyone_has(meta("cache")); }));
    c.run_for(seconds(5));

    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i == owner) continue;
        const auto updates = outputs_about<MemberUpdated>(c, i, owner);
        ASSERT_EQ(updates.size(), 2u) << c.name(i);
        EXPECT_EQ(updates[0].second->info.meta, meta("db"));
        EXPECT_TRUE(updates[0].second->previous_meta.empty());
        EXPECT_EQ(updates[1].second->info.meta, meta("cache"));
        EXPECT_EQ(updates[1].second->previous_meta, meta("db"));
        EXPECT_EQ(updates[1].second->info.incarnation, 2u);
    }
    EXPECT_EQ(count_all<MemberSuspect>(c), 0u);
    expect_no_core_faults(c);
}

}  // namespace
}  // namespace corvane::sim
