// Seeds on real sockets: a host-name seed resolves and joins, a seed that
// comes up after the node finds it through the background rejoin, and a
// seed that never resolves stops the start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>

#include "cluster_support.hpp"
#include "net/fd.hpp"
#include "raw_peer.hpp"

namespace corvane::node_testing {
namespace {

using net::NodeErrorKind;

TEST_F(ClusterTest, HostNameSeedResolvesAndJoins) {
    auto seed = start(fast_config("seed"));
    ASSERT_TRUE(seed);
    logs().clear();

    NetConfig config = fast_config("by-name");
    config.seed_hosts.push_back({"localhost", seed->local_addr().port});
    auto node = start(std::move(config));
    ASSERT_TRUE(node);

    // localhost may also give ::1, where nothing listens; one seed answers.
    EXPECT_EQ(logs().count("joined", {{"seeds", "1"}}), 1u);
    const auto resolved = logs().matching("resolved seeds");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_NE(resolved[0].field("addrs").value_or("").find(seed->local_addr().to_string()), std::string::npos);
    EXPECT_TRUE(eventually([&] { return converged({seed, node}, 2); }));
}

TEST_F(ClusterTest, HostNameThatNeverResolvesStopsTheStart) {
    logs().clear();
    NetConfig config = fast_config("unresolved");
    config.seed_hosts.push_back({"no-such-host.invalid", 7946});
    config.resolve_timeout = Duration{};
    auto started = try_start(std::move(config));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), NodeErrorKind::Unresolved);
    EXPECT_EQ(logs().count("seed did not resolve", {{"seed", "no-such-host.invalid:7946"}}), 1u);
    EXPECT_EQ(logs().count("no seed resolved; stopping"), 1u);
    // A zero timeout makes one pass and no second.
    EXPECT_EQ(logs().count("no seed resolved; looking up again"), 0u);
}

TEST_F(NodeTest, HugeResolveTimeoutKeepsLookingUpWithGrowingPauses) {
    NetConfig config = fast_config("patient-joiner");
    config.resolve_timeout = Duration{UINT64_MAX, 999'999'999};
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    logs().clear();

    struct Outcome {
        std::atomic<bool> answered{false};
        std::atomic<bool> ended{false};
    };
    auto outcome = std::make_shared<Outcome>();
    auto strand = asio::make_strand(ex());
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::vector<net::Seed> seeds{net::HostSeed{"no-such-host.invalid", 7946}};
    asio::co_spawn(
        strand,
        [](std::shared_ptr<NodeHandle> n, std::vector<net::Seed> s,
           std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
            auto joined = co_await n->join(std::move(s));
            (void)joined;
            o->answered = true;
        }(node, std::move(seeds), outcome),
        asio::bind_cancellation_slot(signal->slot(), [outcome, signal](std::exception_ptr) { outcome->ended = true; }));

    // A deadline that wrapped instead of saturating would have ended the
    // join after its first pass.
    ASSERT_TRUE(eventually([] { return logs().count("no seed resolved; looking up again") >= 2; }));
    EXPECT_FALSE(outcome->answered.load());
    const auto pauses = logs().matching("no seed resolved; looking up again");
    EXPECT_EQ(pauses[0].field("retry_in"), "250ms");
    EXPECT_EQ(pauses[1].field("retry_in"), "500ms");

    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    EXPECT_TRUE(eventually([&] { return outcome->ended.load(); })) << "the join ignored its cancellation";
}

// Holds a port on 127.0.0.1 for both protocols without listening, so a
// connect to it is refused until the port is handed to a node.
class PortHold {
public:
    PortHold() {
        tcp_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t length;
        const auto any_port = raw_of(loopback(), length);
        EXPECT_EQ(::bind(tcp_.get(), reinterpret_cast<const sockaddr*>(&any_port), length), 0);
        addr_ = address_of(tcp_.get());
        udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto same_port = raw_of(addr_, length);
        EXPECT_EQ(::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&same_port), length), 0);
    }
    const SocketAddress& addr() const noexcept { return addr_; }
    void release() {
        tcp_.reset();
        udp_.reset();
    }

private:
    net::UniqueFd tcp_;
    net::UniqueFd udp_;
    SocketAddress addr_;
};

enum class SeedKind { Address, HostName };

class LateSeedTest : public ClusterTest, public ::testing::WithParamInterface<SeedKind> {};

TEST_P(LateSeedTest, NodeJoinsItThroughTheBackgroundRejoin) {
    PortHold hold;
    ASSERT_NE(hold.addr().port, 0);
    logs().clear();

    NetConfig config = fast_config("early");
    if (GetParam() == SeedKind::Address)
        config.seed_addrs.push_back(hold.addr());
    else
        config.seed_hosts.push_back({"localhost", hold.addr().port});
    config.core.rejoin_interval = Duration::from_millis(300);
    config.core.join_retries = 1;
    auto early = start(std::move(config));
    ASSERT_TRUE(early);
    EXPECT_EQ(logs().count("startup join failed; retrying in the background", {{"error", "no seed answered"}}), 1u);
    EXPECT_EQ(live_count(*early), 1u);

    // The seed comes up on the port the node was given.
    hold.release();
    NetConfig late_config = fast_config("late");
    late_config.bind = hold.addr();
    auto late = start(std::move(late_config));
    ASSERT_TRUE(late);
    ASSERT_EQ(late->local_addr(), hold.addr());

    EXPECT_TRUE(eventually([&] { return converged({early, late}, 2); }));
    EXPECT_TRUE(eventually([] {
        return logs().count("rejoining seeds that are not live members", {{"alone", "true"}}) >= 1 &&
               logs().count("rejoined the cluster through the seeds") >= 1;
    }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateSeedTest, ::testing::Values(SeedKind::Address, SeedKind::HostName),
                         [](const auto& info) {
                             return info.param == SeedKind::Address ? std::string("Address") : std::string("HostName");
                         });

}  // namespace
}  // namespace corvane::node_testing
