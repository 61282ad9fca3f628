// Membership among real nodes on 127.0.0.1: joining, failure detection,
// leaving and metadata, each seen from the other nodes' published lists and
// event subscriptions.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster_support.hpp"

namespace corvane::node_testing {
namespace {

using net::NodeErrorKind;
namespace event = net::event;

// Starts the seed alone, then four joiners seeded only with its address. It then checks the join
// records, convergence, the events seen on the seed and on the first joiner, and the push-pull
// counters.
TEST_F(ClusterTest, FiveNodesJoinOneSeedAndConverge) {
    // Cleared first, so the count of "joined" records below covers only the four joiners this test
    // starts.
    logs().clear();
    NetConfig first = fast_config(node_name(0));
    auto seed = start(std::move(first));
    ASSERT_TRUE(seed);
    // A nonzero port shows the bound address is known after start, which the joiners need as their
    // seed.
    ASSERT_NE(seed->local_addr().port, 0);
    // Bound on 127.0.0.1, the node advertises exactly what it bound.
    EXPECT_EQ(seed->local().address, seed->local_addr());
    // Subscribed before any joiner starts, so none of their MemberJoined events can come before
    // the log exists.
    EventLog seen_by_seed(seed->subscribe());

    std::vector<std::shared_ptr<NodeHandle>> cluster{seed};
    // Optional because an EventLog is built from a subscription, and this node does not exist
    // until the first pass of the loop.
    std::optional<EventLog> seen_by_first_joiner;
    for (std::size_t i = 1; i < 5; ++i) {
        NetConfig config = fast_config(node_name(i));
        config.seed_addrs.push_back(seed->local_addr());
        auto node = start(std::move(config));
        ASSERT_TRUE(node);
        // Only node-1 is watched. It starts before nodes 2 to 4 exist, so all three must reach it
        // without being in its seed list.
        if (i == 1) seen_by_first_joiner.emplace(node->subscribe());
        cluster.push_back(node);
    }
    // One record per joiner, each with one seed: four in all.
    EXPECT_EQ(logs().count("joined", {{"seeds", "1"}}), 4u);

    // converged needs every node to list exactly five members, each of them Alive.
    ASSERT_TRUE(eventually([&] { return converged(cluster, 5); }));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(seen_by_seed.wait_for<event::MemberJoined>(node_name(i)));
    // The first joiner was never given the later ones: it learns of them
    // from the cluster.
    for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(seen_by_first_joiner->wait_for<event::MemberJoined>(node_name(i)));
    for (const auto& node : cluster) {
        // The published list always starts with the local member.
        EXPECT_EQ(node->local().address, node->local_addr());
        const auto names = node->members();
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                    [&](const auto& m) { return proto::as_text(m.name) == node_name(i); }));
    }
    // Each of the four joins does a push-pull with the seed, so at least four must have been
    // served. Polled, because the counter may be read before it is updated.
    EXPECT_TRUE(eventually([&] { return seed->stats().stats.push_pulls_served >= 4; }));
    // The first joiner must have started at least one push-pull of its own.
    EXPECT_TRUE(eventually([&] { return cluster[1]->stats().stats.push_pulls >= 1; }));
}

// The same join over ::1. It is skipped rather than failed when binding there gives an Io error.
TEST_F(ClusterTest, NodesOnTheIpv6LoopbackJoin) {
    // Sixteen address bytes with only the last set is ::1. Port 0 leaves the choice of port to the
    // system.
    const SocketAddress v6_loopback = SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
    NetConfig first = fast_config("v6-seed");
    first.bind = v6_loopback;
    auto started = try_start(std::move(first));
    // Only an Io error counts as "no IPv6 here"; any other failure still fails at the next
    // assertion.
    if (!started && started.error().kind() == NodeErrorKind::Io)
        GTEST_SKIP() << "no IPv6 loopback here: " << started.error().text();
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto seed = *started;
    ASSERT_FALSE(seed->local_addr().is_v4());
    // IPv6 addresses print in brackets ahead of the port.
    EXPECT_EQ(seed->local().address.to_string(), "[::1]:" + std::to_string(seed->local_addr().port));

    NetConfig second = fast_config("v6-joiner");
    second.bind = v6_loopback;
    second.seed_addrs.push_back(seed->local_addr());
    auto joiner = start(std::move(second));
    ASSERT_TRUE(joiner);
    EXPECT_TRUE(eventually([&] { return converged({seed, joiner}, 2); }));
    // value_or turns a missing member into an address mismatch, so the test fails instead of
    // dereferencing nothing.
    EXPECT_EQ(seed->member(proto::as_bytes("v6-joiner")).value_or(core::MemberInfo{}).address, joiner->local_addr());
}

// The two ways a node can vanish without leaving: its handle dropped, or stopped.
enum class Ending { DroppedHandle, Stopped };

class NodeGoneTest : public ClusterTest, public ::testing::WithParamInterface<Ending> {};

// Whichever way node-3 goes, node-0 must see it Suspect before Dead and never Left, and every
// survivor must mark it Dead.
TEST_P(NodeGoneTest, IsSuspectedThenDeclaredDeadByTheOthers) {
    auto cluster = start_cluster(4);
    ASSERT_EQ(cluster.size(), 4u);
    EventLog seen(cluster[0]->subscribe());
    const std::string gone = node_name(3);

    // Subscribed before the node goes, so its own stream can be drained to the end afterwards.
    auto own_events = cluster[3]->subscribe();
    // Cleared here, so the crash warning counted below can only come from forgetting node-3.
    logs().clear();
    if (GetParam() == Ending::Stopped) {
        ASSERT_TRUE(stop(cluster[3]));
        EXPECT_TRUE(cluster[3]->is_closed());
    } else {
        forget(cluster[3]);
        // Removed from the vector so the handle is really released. The loops below only index the
        // first three anyway.
        cluster.pop_back();
        EXPECT_EQ(logs().count("node dropped without leave() or close(); peers will see a crash"), 1u);
    }

    // Either way the node's own subscriptions end as a normal close.
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<net::TryNextClosed>(drain_to_end(*own_events)); }));
    // The reason is Normal in both branches, even when the handle was dropped.
    EXPECT_EQ(own_events->close_reason(), net::CloseReason::Normal);

    ASSERT_TRUE(seen.wait_for<event::MemberSuspect>(gone));
    ASSERT_TRUE(seen.wait_for<event::MemberDead>(gone));
    const auto& events = seen.seen();
    // Position of the first event whose variant index equals kind. If none matches, it is
    // events.size().
    const auto index_of = [&](std::size_t kind) {
        return std::find_if(events.begin(), events.end(), [&](const net::Event& e) { return e.index() == kind; }) -
               events.begin();
    };
    // The default-built events exist only to read their variant index. The first Suspect must
    // precede the first Dead.
    EXPECT_LT(index_of(net::Event(event::MemberSuspect{}).index()), index_of(net::Event(event::MemberDead{}).index()));
    // A node that vanished without leave() must never be reported as having left.
    EXPECT_FALSE(seen.saw<event::MemberLeft>(gone));

    for (std::size_t i = 0; i < 3; ++i) {
        // All three survivors must reach Dead on their own lists, not only node-0.
        EXPECT_TRUE(eventually([&] { return state_of(*cluster[i], gone) == proto::MemberState::Dead; }))
            << node_name(i) << " never declared " << gone << " dead";
        // Three live members per survivor: itself and the two others, with the dead node no longer
        // counted.
        EXPECT_EQ(live_count(*cluster[i]), 3u);
    }
    // Any of the three may have raised the suspicion, so only the sum is checked.
    EXPECT_GE(cluster[0]->stats().stats.suspicions + cluster[1]->stats().stats.suspicions +
                  cluster[2]->stats().stats.suspicions,
              1u);
}

// Names each instance after its Ending, so reports read DroppedHandle or Stopped instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Endings, NodeGoneTest, ::testing::Values(Ending::DroppedHandle, Ending::Stopped),
                         [](const auto& info) {
                             return info.param == Ending::DroppedHandle ? std::string("DroppedHandle")
                                                                        : std::string("Stopped");
                         });

TEST_F(ClusterTest, LeavingNodeIsAnsweredAndSeenAsLeft) {
    auto cluster = start_cluster(3);
    ASSERT_EQ(cluster.size(), 3u);
    EventLog seen(cluster[0]->subscribe());
    const std::string leaving = node_name(2);

    // has_value checks that leave was answered at all; ok checks that it succeeded.
    auto left = block_on(ex(), cluster[2]->leave(Duration::from_secs(10)));
    ASSERT_TRUE(left.has_value());
    ASSERT_TRUE(left->ok()) << left->error().text();
    EXPECT_EQ(cluster[2]->local().state, proto::MemberState::Left);
    // Leaving does not close the node. It keeps running as Left, which lets the refusals below be
    // tested.
    EXPECT_FALSE(cluster[2]->is_closed());

    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(eventually([&] { return state_of(*cluster[i], leaving) == proto::MemberState::Left; }))
            << node_name(i) << " never saw " << leaving << " leave";
    EXPECT_TRUE(seen.wait_for<event::MemberLeft>(leaving));
    // A graceful leave must show up as Left alone, never through the failure path.
    EXPECT_FALSE(seen.saw<event::MemberDead>(leaving));
    EXPECT_FALSE(seen.saw<event::MemberSuspect>(leaving));

    // A node that has left refuses what would put it back.
    auto meta = block_on(ex(), cluster[2]->set_meta(meta_of("k", "v")));
    ASSERT_TRUE(meta.has_value());
    ASSERT_FALSE(meta->ok());
    // Both set_meta and join are refused with the Left kind, not a generic error.
    EXPECT_EQ(meta->error().kind(), NodeErrorKind::Left);
    std::vector<net::Seed> seeds{cluster[0]->local_addr()};
    auto rejoin = block_on(ex(), cluster[2]->join(std::move(seeds)));
    ASSERT_TRUE(rejoin.has_value());
    ASSERT_FALSE(rejoin->ok());
    EXPECT_EQ(rejoin->error().kind(), NodeErrorKind::Left);
    // Leaving twice is answered at once.
    auto again = block_on(ex(), cluster[2]->leave(Duration::from_secs(10)));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok());

    // Once it is gone for good the others keep it as left, not dead.
    ASSERT_TRUE(stop(cluster[2]));
    // After stop, the answer is Closed rather than the success a left node gave above.
    auto later = block_on(ex(), cluster[2]->leave(Duration::from_secs(1)));
    ASSERT_TRUE(later.has_value());
    ASSERT_FALSE(later->ok());
    EXPECT_EQ(later->error().kind(), NodeErrorKind::Closed);
    // Read once, not polled: node-0 already had it as Left, and the stop must not turn that into
    // Dead.
    EXPECT_EQ(state_of(*cluster[0], leaving), proto::MemberState::Left);
}

TEST_F(ClusterTest, MetadataReachesEveryNode) {
    // Every node starts with role=none, so the update on node-0 has a known previous value to
    // check.
    auto cluster = start_cluster(4, [](NetConfig& c) { c.meta = meta_of("role", "none"); });
    ASSERT_EQ(cluster.size(), 4u);
    // Watched from node-3, which never talks to node-0 directly in this test and must learn of the
    // change from the cluster.
    EventLog seen(cluster[3]->subscribe());
    // Snapshot taken before set_meta, so the incarnation can be compared afterwards.
    const auto before = cluster[0]->local();
    const auto meta = meta_of("role", "primary");

    auto done = block_on(ex(), cluster[0]->set_meta(meta));
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->ok()) << done->error().text();
    // The answer comes after the new local member is published.
    EXPECT_EQ(cluster[0]->local().meta, meta);
    // A metadata change must also bump the incarnation.
    EXPECT_NE(cluster[0]->local().incarnation, before.incarnation);

    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(eventually([&] {
            const auto m = cluster[i]->member(proto::as_bytes(node_name(0)));
            return m && m->meta == meta;
        })) << node_name(i)
            << " never saw the new metadata";
    }
    ASSERT_TRUE(seen.wait_for<event::MemberUpdated>(node_name(0)));
    // Each MemberUpdated carries the old role as previous and the new metadata on the member.
    for (const auto& e : seen.seen())
        if (const auto* u = std::get_if<event::MemberUpdated>(&e)) {
            EXPECT_EQ(u->previous, meta_of("role", "none"));
            EXPECT_EQ(u->member.meta, meta);
        }

    // A 600-byte value must be refused with MetaTooLarge.
    auto too_large = block_on(ex(), cluster[0]->set_meta(meta_of("blob", std::string(600, 'x'))));
    ASSERT_TRUE(too_large.has_value());
    ASSERT_FALSE(too_large->ok());
    EXPECT_EQ(too_large->error().kind(), NodeErrorKind::MetaTooLarge);
    // The refused update leaves the published metadata as the last accepted one.
    EXPECT_EQ(cluster[0]->local().meta, meta);
}

}  // namespace
}  // namespace corvane::node_testing
