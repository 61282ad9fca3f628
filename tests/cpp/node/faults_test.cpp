// Faults and load on real sockets: floods, slow and oversized streams, too
// many connections, peers that reset, and a node closed while its request
// channel is full. Each must end promptly and leave the node serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/detached.hpp>
#include <atomic>
#include <thread>

#include "cluster_support.hpp"
#include "raw_peer.hpp"

namespace corvane::node_testing {
namespace {

using net::NodeErrorKind;
using proto::PacketError;
using proto::PacketErrorKind;
using proto::PacketKind;

// Sends garbage datagrams from a few threads, in batches, until destroyed:
// faster than a node can read them one by one, so its socket never drains.
class Flood {
public:
    // Each thread opens its own UDP source and builds one batch of 64 identical 64-byte datagrams
    // for the node. It then resends that batch without blocking until stop_ is set.
    explicit Flood(SocketAddress to, int threads = 4) {
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, so each thread gets its own peer name and fill byte.
            workers_.emplace_back([this, to, t] {
                UdpPeer source("flood-" + std::to_string(t));
                // The content only has to fail decoding at the node; the fill byte differs per
                // thread.
                proto::Bytes garbage(64, static_cast<std::uint8_t>(0xa5 + t));
                socklen_t length;
                auto raw = raw_of(to, length);
                constexpr std::size_t kBatch = 64;
                // All iov entries point at the same garbage buffer. The buffer and both arrays
                // live on the thread's stack for as long as its loop runs.
                std::array<iovec, kBatch> iov;
                std::array<mmsghdr, kBatch> batch{};
                for (std::size_t i = 0; i < kBatch; ++i) {
                    iov[i] = iovec{garbage.data(), garbage.size()};
                    // Every message goes to the same destination, using the length raw_of filled
                    // in for it.
                    batch[i].msg_hdr.msg_name = &raw;
                    batch[i].msg_hdr.msg_namelen = length;
                    batch[i].msg_hdr.msg_iov = &iov[i];
                    batch[i].msg_hdr.msg_iovlen = 1;
                }
                // A full receive buffer drops datagrams; that is the point.
                while (!stop_.load(std::memory_order_relaxed))
                    (void)::sendmmsg(source.fd(), batch.data(), kBatch, MSG_DONTWAIT);
            });
        }
    }
    // Sets the flag, then joins every worker, so no thread outlives the Flood or the address it
    // sends to.
    ~Flood() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }

private:
    // Written only by the destructor and read with a relaxed load by the workers; no other data
    // passes between them.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// One push-pull on `conn`: true when the node answered with its state.
bool push_pull(TcpConn& conn, const proto::Codec& codec) {
    // A fresh UdpPeer supplies an Alive record to offer the node as this side's state.
    UdpPeer peer;
    const proto::PushPullEntry mine{proto::MemberState::Alive, std::get<proto::Alive>(peer.alive()).record};
    if (!conn.write(frame_of(codec, proto::PushPullState{false, proto::PushPullEntries(std::span(&mine, 1))})))
        return false;
    auto answer = conn.read_frame();
    // Succeeds only if a frame comes back and it decodes, as a stream packet, to a PushPullState.
    // A failed write, a failed read or any other message gives false.
    return answer && any_message(codec, PacketKind::Stream, *answer, [](const proto::Message& m) {
               return std::holds_alternative<proto::PushPullState>(m);
           });
}

// Under a flood, set_meta, a new TCP push-pull, leave and stop must each still finish.
TEST_F(NodeTest, RequestsAndStopGetThroughAFloodOfGarbage) {
    auto node = start(fast_config("flooded"));
    ASSERT_TRUE(node);
    Flood flood(node->local_addr());
    // Waits for 10,000 decode errors before any request is made, so the checks below really run
    // while the socket is flooded.
    ASSERT_TRUE(eventually([&] { return node->stats().stats.decode_errors >= 10'000; }))
        << "the flood never reached the node";

    auto meta = block_on(ex(), node->set_meta(meta_of("under", "flood")));
    ASSERT_TRUE(meta.has_value()) << "a request hung under the flood";
    EXPECT_TRUE(meta->ok());
    // A new connection is still accepted and served.
    TcpConn conn = TcpConn::open(node->local_addr());
    // Serving TCP is checked while the UDP flood goes on.
    EXPECT_TRUE(push_pull(conn, plain_codec()));
    auto left = block_on(ex(), node->leave(Duration::from_secs(5)));
    ASSERT_TRUE(left.has_value()) << "leave hung under the flood";
    EXPECT_TRUE(left->ok());
    ASSERT_TRUE(stop(node)) << "stop hung under the flood";
    EXPECT_TRUE(node->is_closed());
}

// One stall case: the bytes sent before going quiet, the drop record the node must write, and the
// record it must not write.
struct SlowCase {
    const char* name;
    proto::Bytes sent;
    const char* expected;
    const char* not_expected;
};

class SlowStreamTest : public NodeTest, public ::testing::WithParamInterface<SlowCase> {};

// Two deadlines are set: 300 ms to get a frame header and 1500 ms for the stream. The expected
// record shows which deadline fired.
TEST_P(SlowStreamTest, IsCutAtTheRightDeadline) {
    NetConfig config = fast_config("patient");
    config.tcp_header_timeout = Duration::from_millis(300);
    config.core.tcp_timeout = Duration::from_millis(1500);
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    // Cleared after start, so only records from this stalled stream are counted.
    logs().clear();

    TcpConn conn = TcpConn::open(node->local_addr());
    // An empty sent is the silent case: connect and send nothing at all.
    if (!GetParam().sent.empty()) {
        ASSERT_TRUE(conn.write(GetParam().sent));
    }
    EXPECT_TRUE(conn.closed_by_peer()) << "the stalled stream was never dropped";
    // The record is written before the socket closes.
    EXPECT_EQ(logs().count(GetParam().expected), 1u);
    EXPECT_EQ(logs().count(GetParam().not_expected), 0u);

    // The node still serves a stream that does its part.
    TcpConn good = TcpConn::open(node->local_addr());
    // One stalled stream must not stop the node serving the next one.
    EXPECT_TRUE(push_pull(good, plain_codec()));
}

// Silent and PartialHeader never complete a header, so the 300 ms header deadline must drop them.
// HeaderThenStall sends a full header for a 300-byte frame and no body, so only the 1500 ms stream
// deadline applies.
INSTANTIATE_TEST_SUITE_P(
    Stalls, SlowStreamTest,
    ::testing::Values(SlowCase{"Silent", {}, "no frame header in time; dropping connection", "stream timed out"},
                      SlowCase{"PartialHeader", proto::Bytes{0, 0, 1, 44, 'c', 'v', 1},
                               "no frame header in time; dropping connection", "stream timed out"},
                      SlowCase{"HeaderThenStall", frame_head(300, plain_header(true)), "stream timed out",
                               "no frame header in time; dropping connection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, OversizeFrameIsRefusedBeforeItIsBuffered) {
    auto node = start(fast_config("bounded"));
    ASSERT_TRUE(node);
    // One past 8'388'608, which the cases below expect to be refused as TooLarge. No body is ever
    // sent, so the refusal must come from the prefix alone.
    const std::uint32_t too_long = 8'388'608 + 1;
    auto bad = plain_header(true);
    // Changing the first header byte is what the third case expects to be reported as BadMagic.
    bad[0] = 'x';
    struct Case {
        const char* what;
        proto::Bytes bytes;
        const char* record;
        std::string error;
    };
    // Both the well-formed header and the bare six-byte prefix get TooLarge. The bad header with
    // the same length gets BadMagic and a different record, so that check wins over the size.
    const Case cases[] = {
        {"good header", frame_head(too_long, plain_header(true)), "bad stream frame",
         PacketError(PacketErrorKind::TooLarge).text()},
        {"length alone", proto::Bytes{0x7f, 0xff, 0xff, 0xff, 'c', 'v'}, "bad stream frame",
         PacketError(PacketErrorKind::TooLarge).text()},
        {"bad header", frame_head(too_long, bad), "not a frame for this node; dropping connection",
         PacketError(PacketErrorKind::BadMagic).text()},
    };
    // Each case gets its own connection, and the log is cleared per case, so each count sees only
    // that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs().clear();
        TcpConn conn = TcpConn::open(node->local_addr());
        ASSERT_TRUE(conn.write(c.bytes));
        EXPECT_TRUE(conn.closed_by_peer());
        // Exactly one record, carrying the expected error text in its "error" field.
        EXPECT_EQ(logs().count(c.record, {{"error", c.error}}), 1u);
    }
    TcpConn good = TcpConn::open(node->local_addr());
    EXPECT_TRUE(push_pull(good, plain_codec()));
}

struct CrowdCase {
    const char* name;
    std::uint64_t per_ip;
    std::uint64_t total;
    std::vector<std::uint8_t> sources;  // last octet of 127.0.0.x, in connection order
    // Index into sources of the one connection the node must drop.
    std::size_t evicted;
};

class CrowdTest : public NodeTest, public ::testing::WithParamInterface<CrowdCase> {};

// When a limit is exceeded, exactly one connection is dropped: the oldest from the address holding
// the most. Every other connection stays open and served, and all still open are closed at stop.
TEST_P(CrowdTest, OldestConnectionOfTheBusiestAddressMakesRoom) {
    const CrowdCase& c = GetParam();
    NetConfig config = fast_config("crowded");
    config.max_inbound_streams_per_ip = c.per_ip;
    config.max_inbound_streams = c.total;
    // Generous deadlines keep the idle connections from timing out, so any drop comes from the
    // limits alone.
    config.tcp_header_timeout = Duration::from_secs(30);
    config.core.tcp_timeout = Duration::from_secs(30);
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    logs().clear();

    std::vector<TcpConn> conns;
    // Connected one after the other: the listener's queue hands them to the
    // node in this order.
    for (const std::uint8_t octet : c.sources)
        conns.push_back(TcpConn::open(node->local_addr(), SocketAddress::v4({127, 0, 0, octet}, 0)));
    // The last connection is the one that goes over the limit. The drop record names it under
    // "from", even though an older connection is the one closed.
    const std::string newest = conns.back().local().to_string();
    ASSERT_TRUE(eventually([&] {
        return logs().count("too many inbound connections; dropped one", {{"from", newest}}) == 1;
    }));
    // One eviction for the whole sequence, not one per connection over the limit.
    EXPECT_EQ(logs().count("too many inbound connections; dropped one"), 1u);
    EXPECT_TRUE(conns[c.evicted].closed_by_peer()) << "the oldest connection was not dropped";
    for (std::size_t i = 0; i < conns.size(); ++i) {
        if (i == c.evicted) continue;
        EXPECT_TRUE(conns[i].open_now()) << "connection " << i << " was dropped too";
        EXPECT_TRUE(push_pull(conns[i], plain_codec())) << "connection " << i << " is not served";
    }

    // Connections still open when the node stops are closed with it.
    std::vector<TcpConn> idle;
    // Opened from .9, which has no other connections, and left idle.
    for (int i = 0; i < 2; ++i) idle.push_back(TcpConn::open(node->local_addr(), SocketAddress::v4({127, 0, 0, 9}, 0)));
    // Accepted in order: once a later connection is served, these are held
    // by connection tasks.
    TcpConn probe = TcpConn::open(node->local_addr(), SocketAddress::v4({127, 0, 0, 10}, 0));
    // Once the later probe is answered, the two idle connections have been accepted, so stop must
    // close them itself.
    ASSERT_TRUE(push_pull(probe, plain_codec()));
    ASSERT_TRUE(stop(node));
    // Each idle connection must be closed by the node, not left open after it stops.
    for (auto& conn : idle) EXPECT_TRUE(conn.closed_by_peer()) << "a connection outlived its node";
}

// PerAddress: three from .1 with a limit of two drop index 0. TotalOldestOfBusiest: .2 holds two
// of four, so its oldest, index 0, goes. TotalBusiestIsNotTheFirst: .3 holds indices 1 and 2, so
// index 1 goes although index 0 is older.
INSTANTIATE_TEST_SUITE_P(Limits, CrowdTest,
                         ::testing::Values(CrowdCase{"PerAddress", 2, 256, {1, 1, 1}, 0},
                                           CrowdCase{"TotalOldestOfBusiest", 8, 3, {2, 2, 3, 4}, 0},
                                           CrowdCase{"TotalBusiestIsNotTheFirst", 8, 3, {2, 3, 3, 4}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, ConnectionDroppedForANewerOneGivesItsBytesBack) {
    constexpr std::uint32_t kFrame = 64 * 1024;
    NetConfig config = fast_config("budget");
    // The declared frame is 64512 bytes and the per-address budget 65540. A second frame that size
    // fits only if the first connection's reservation is released.
    config.core.max_stream_frame = kFrame;
    config.max_inbound_bytes_per_ip = kFrame + 4;
    config.max_inbound_streams_per_ip = 1;
    config.tcp_header_timeout = Duration::from_secs(30);
    config.core.tcp_timeout = Duration::from_secs(30);
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    logs().clear();

    // Two thirds of a large frame, read and reserved by the node.
    proto::Bytes head = frame_head(kFrame - 1024, plain_header(true));
    head.resize(4 + 40 * 1024, 0);
    TcpConn first = TcpConn::open(node->local_addr());
    ASSERT_TRUE(first.write(head));
    // Zero unread bytes at the server means the node has drained the socket, so the 40 KiB are in
    // its buffer, not the kernel's.
    ASSERT_TRUE(eventually([&] { return unread_at_server(node->local_addr(), first.local()) == 0u; }))
        << "the node never read the first connection";

    // A second connection from the same address pushes the first out; the
    // first one's bytes must come back, or the second frame cannot fit.
    TcpConn second = TcpConn::open(node->local_addr());
    ASSERT_TRUE(first.closed_by_peer());
    // Snapshot taken after the eviction, so exactly one more decode error is expected from the
    // second frame.
    const auto before = node->stats().stats;
    proto::Bytes whole = frame_head(kFrame - 1024, plain_header(true));
    // The whole frame: a 4-byte length plus 64512 bytes of header and zeros.
    whole.resize(4 + kFrame - 1024, 0);
    ASSERT_TRUE(second.write(whole));
    // The frame reaches the core, which cannot read its zeros.
    EXPECT_TRUE(eventually([&] { return node->stats().stats.decode_errors == before.decode_errors + 1; }));
    // No budget refusal is logged, so the second connection got the room the evicted one held.
    EXPECT_EQ(logs().count("no room in the inbound buffer for this address; dropping connection"), 0u);
    EXPECT_TRUE(second.closed_by_peer());
}

TEST_F(ClusterTest, PeerThatResetsItsConnectionsLeavesTheNodeServing) {
    auto node = start(fast_config("reset-target"));
    ASSERT_TRUE(node);
    const proto::Codec codec = plain_codec();
    UdpPeer peer;
    const proto::PushPullEntry mine{proto::MemberState::Alive, std::get<proto::Alive>(peer.alive()).record};
    const auto state = frame_of(codec, proto::PushPullState{false, proto::PushPullEntries(std::span(&mine, 1))});
    // Sixty rounds cycle through the three reset points, twenty of each.
    for (int round = 0; round < 60; ++round) {
        TcpConn conn = TcpConn::open(node->local_addr());
        switch (round % 3) {
            case 0:  // before a byte
                break;
            case 1:  // halfway through the header
                ASSERT_TRUE(conn.write(proto::ByteView(state).first(7)));
                break;
            case 2:  // with the whole request sent, before the answer
                ASSERT_TRUE(conn.write(state));
                break;
        }
        // The connection vanishes whatever state the node's task for it has reached.
        conn.reset();
    }
    TcpConn good = TcpConn::open(node->local_addr());
    // The same codec and state are reused; after the resets a normal push-pull must still be
    // answered.
    EXPECT_TRUE(push_pull(good, codec));

    // Outbound: a seed whose listener resets every connection fails the
    // join, and the node goes on.
    net::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length;
    // The listener binds loopback() as raw_of gives it; the port actually used is read back below.
    const auto any_port = raw_of(loopback(), length);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any_port), length), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    const SocketAddress resetting = address_of(listener.get());
    std::atomic<bool> done{false};
    std::atomic<int> resets{0};
    std::thread server([&] {
        while (!done) {
            // A 20 ms poll lets the loop notice done soon after the join returns.
            if (!readable(listener.get(), 20ms)) continue;
            const int fd = ::accept(listener.get(), nullptr, nullptr);
            if (fd < 0) continue;
            // SO_LINGER on with zero timeout makes close send a reset instead of an orderly
            // shutdown.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            ::close(fd);
            ++resets;
        }
    });
    const auto failures_before = node->stats().stats.push_pull_failures;
    std::vector<net::Seed> seeds{resetting};
    auto joined = block_on(ex(), node->join(std::move(seeds)));
    // done is set only after the join returns, so the server resets every connection the join
    // attempts.
    done = true;
    server.join();
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->ok());
    EXPECT_EQ(joined->error().kind(), NodeErrorKind::JoinFailed);
    EXPECT_GE(resets.load(), 1);
    // Polled, as the failed push-pulls may be counted after the join's answer; at least two more
    // than before are required.
    EXPECT_TRUE(eventually([&] { return node->stats().stats.push_pull_failures >= failures_before + 2; }));

    // And a real node still joins it.
    NetConfig other = fast_config("after-resets");
    other.seed_addrs.push_back(node->local_addr());
    auto joiner = start(std::move(other));
    ASSERT_TRUE(joiner);
    // A node that failed a join still accepts a joiner of its own.
    EXPECT_TRUE(eventually([&] { return node->member(proto::as_bytes("after-resets")).has_value(); }));
}

TEST_F(NodeTest, CloseWithAFullRequestChannelAnswersEveryRequest) {
    auto node = start(fast_config("busy"));
    ASSERT_TRUE(node);
    constexpr int kRequests = 2'000;
    struct Tally {
        std::atomic<int> answered{0};
        std::atomic<int> closed{0};
    };
    auto tally = std::make_shared<Tally>();
    auto events = node->subscribe();
    // Each request is detached. Its coroutine counts every answer and, apart from that, every
    // Closed error, so a request never answered shows as answered staying short of 2,000.
    const auto ask = [&](int i) {
        asio::co_spawn(
            ex(),
            [](std::shared_ptr<NodeHandle> n, std::shared_ptr<Tally> t, int i) -> asio::awaitable<void> {
                net::Done r;
                // Cycles through set_meta, a keyring install and a seedless join, so all three
                // kinds of request meet the stop.
                switch (i % 3) {
                    case 0: {
                        proto::Bytes meta = meta_of("i", std::to_string(i));
                        r = co_await n->set_meta(std::move(meta));
                        break;
                    }
                    case 1: {
                        proto::Key key = filled_key(1);
                        r = co_await n->change_keyring(net::KeyringOp::Install, std::move(key));
                        break;
                    }
                    case 2: {
                        std::vector<net::Seed> none;
                        auto j = co_await n->join(std::move(none));
                        // Only a failed join sets r; a successful one leaves r as first
                        // constructed.
                        if (!j.ok()) r = err(j.error());
                        break;
                    }
                }
                if (!r.ok() && r.error().kind() == NodeErrorKind::Closed) ++t->closed;
                ++t->answered;
            }(node, tally, i),
            asio::detached);
    };
    // Half the requests are queued before the stop, half race it: some wait
    // for room in the channel when it closes, some sit in it unread.
    for (int i = 0; i < kRequests / 2; ++i) ask(i);
    // Held by shared_ptr so the detached stop coroutine and the test read the same flag.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex(),
        [](std::shared_ptr<NodeHandle> n, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
            co_await n->stop();
            *done = true;
        }(node, stopped),
        asio::detached);
    for (int i = kRequests / 2; i < kRequests; ++i) ask(i);

    EXPECT_TRUE(eventually([&] { return stopped->load(); })) << "stop hung behind a full request channel";
    EXPECT_TRUE(node->is_closed());
    EXPECT_TRUE(eventually([&] { return tally->answered == kRequests; }))
        << tally->answered << " of " << kRequests << " requests answered";
    // With half the requests racing the stop, at least one must get Closed instead of being
    // served.
    EXPECT_GT(tally->closed.load(), 0) << "no request met the closed channel";
    // Subscriptions end with the node, as a normal close.
    EXPECT_TRUE(std::holds_alternative<net::TryNextClosed>(drain_to_end(*events)));
    EXPECT_EQ(events->close_reason(), net::CloseReason::Normal);

    // Later requests are answered at once.
    auto late = block_on(ex(), node->set_meta(meta_of("too", "late")));
    ASSERT_TRUE(late.has_value());
    ASSERT_FALSE(late->ok());
    // After close, requests are refused with Closed, not left waiting.
    EXPECT_EQ(late->error().kind(), NodeErrorKind::Closed);
}

}  // namespace
}  // namespace corvane::node_testing
