// A node answers a peer that speaks only the wire format: pings on UDP and
// on TCP, indirect pings relayed to a third party, a push-pull exchange, and
// every kind of header it must refuse, each refusal counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "raw_peer.hpp"

namespace corvane::node_testing {
namespace {

using proto::PacketError;
using proto::PacketErrorKind;
using proto::PacketKind;

class RawPeerTest : public NodeTest {
protected:
    void SetUp() override {
        node_ = start(fast_config("target"));
        ASSERT_TRUE(node_);
    }

    proto::Message ping_for(const UdpPeer& from, std::uint32_t seq, std::string_view target = "target") const {
        return proto::Ping{seq, proto::as_bytes(target), from.name(), from.addr()};
    }

    core::Stats stats() const { return node_->stats().stats; }

    std::shared_ptr<NodeHandle> node_;
    const proto::Codec codec_ = plain_codec();
};

static bool is_ack(const proto::Message& m, std::uint32_t seq) {
    const auto* ack = std::get_if<proto::Ack>(&m);
    return ack && ack->seq == seq;
}

TEST_F(RawPeerTest, PingThatAnnouncesItsSenderIsAcked) {
    EventLog seen(node_->subscribe());
    UdpPeer peer;
    // The same ping without an Alive first: in plaintext the node does not
    // answer an address it has never heard of, so the first ack to arrive
    // must be the second ping's.
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {ping_for(peer, 40)}));
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {ping_for(peer, 41), peer.alive()}));
    std::optional<std::uint32_t> first_ack;
    ASSERT_TRUE(peer.receive_until(codec_, [&](const proto::Message& m) {
        if (const auto* ack = std::get_if<proto::Ack>(&m)) first_ack = ack->seq;
        return first_ack.has_value();
    }));
    EXPECT_EQ(first_ack, 41u);

    EXPECT_TRUE(seen.wait_for<net::event::MemberJoined>("raw-peer"));
    EXPECT_TRUE(eventually([&] { return stats().packets_received >= 2; }));

    // A ping for another name is counted and not answered.
    const auto misdirected = stats().misdirected;
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {ping_for(peer, 42, "someone-else")}));
    EXPECT_TRUE(eventually([&] { return stats().misdirected == misdirected + 1; }));
}

// A reader that sees a member appear finds the datagram that brought it
// counted: looked at on the node's own thread, the moment the member's
// event is published, before anything later in the turn.
TEST_F(RawPeerTest, TheDatagramThatBringsAMemberIsCountedByTheTimeTheMemberIsPublished) {
    struct Watch final : net::ReadyListener {
        explicit Watch(std::shared_ptr<NodeHandle> n) : node(std::move(n)) {}
        void subscription_ready() noexcept override {
            std::lock_guard lock(mutex);
            if (counted_when_seen || !node->member(proto::as_bytes(std::string_view("raw-peer")))) return;
            counted_when_seen = node->stats().stats.packets_received;
        }
        std::optional<std::uint64_t> seen() {
            std::lock_guard lock(mutex);
            return counted_when_seen;
        }
        const std::shared_ptr<NodeHandle> node;
        std::mutex mutex;
        std::optional<std::uint64_t> counted_when_seen;
    };
    auto watch = std::make_shared<Watch>(node_);
    auto sub = node_->subscribe();
    sub->listen(watch);
    UdpPeer peer;
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {ping_for(peer, 1), peer.alive()}));
    ASSERT_TRUE(eventually([&] { return watch->seen().has_value(); }));
    EXPECT_GE(*watch->seen(), 1u) << "the member was published before its datagram was counted";
}

TEST_F(RawPeerTest, IndirectPingIsRelayedAndAnsweredWithAckOrNack) {
    UdpPeer requester("requester");
    UdpPeer target("relay-target");
    UdpPeer silent("silent");

    // The target answers the node's ping; the node passes the ack on under
    // the requester's own number.
    requester.send(node_->local_addr(),
                   seal(codec_, PacketKind::Datagram,
                        {proto::IndirectPing{7, target.name(), target.addr(), requester.addr(), true},
                         requester.alive(), target.alive()}));
    std::optional<std::uint32_t> relay_seq;
    ASSERT_TRUE(target.receive_until(codec_, [&](const proto::Message& m) {
        const auto* ping = std::get_if<proto::Ping>(&m);
        if (ping && proto::bytes_equal(ping->target, target.name())) relay_seq = ping->seq;
        return relay_seq.has_value();
    })) << "the node never pinged the target";
    target.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {proto::Ack{*relay_seq}}));
    EXPECT_TRUE(requester.receive_until(codec_, [](const proto::Message& m) { return is_ack(m, 7); }));

    // A target that stays silent earns the requester a nack.
    requester.send(
        node_->local_addr(),
        seal(codec_, PacketKind::Datagram,
             {proto::IndirectPing{8, silent.name(), silent.addr(), requester.addr(), true}, silent.alive()}));
    EXPECT_TRUE(requester.receive_until(codec_, [](const proto::Message& m) {
        const auto* nack = std::get_if<proto::Nack>(&m);
        return nack && nack->seq == 8;
    }));
}

TEST_F(RawPeerTest, PushPullOverTcpIsServedAndMerged) {
    UdpPeer peer;
    const proto::PushPullEntry mine{proto::MemberState::Alive, std::get<proto::Alive>(peer.alive()).record};
    const proto::Message state = proto::PushPullState{true, proto::PushPullEntries(std::span(&mine, 1))};

    TcpConn conn = TcpConn::open(node_->local_addr());
    // A second frame in the same write is dropped unread: a stream carries
    // one request.
    logs().clear();
    proto::Bytes two = frame_of(codec_, state);
    const auto junk = frame_head(300, plain_header(true, "elsewhere"));
    two.insert(two.end(), junk.begin(), junk.end());
    ASSERT_TRUE(conn.write(two));
    auto answer = conn.read_frame();
    ASSERT_TRUE(answer.has_value()) << "no answer frame";
    std::vector<std::pair<std::string, proto::MemberState>> listed;
    ASSERT_TRUE(any_message(codec_, PacketKind::Stream, *answer, [&](const proto::Message& m) {
        const auto* s = std::get_if<proto::PushPullState>(&m);
        if (!s) return false;
        EXPECT_FALSE(s->join);
        proto::PushPullEntries entries = s->entries;
        while (auto e = entries.next()) listed.emplace_back(std::string(proto::as_text(e->record.name)), e->state);
        return true;
    }));
    // The node's own entry first, then what it knows, the peer included.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), std::make_pair(std::string("target"), proto::MemberState::Alive));
    EXPECT_NE(
        std::find(listed.begin(), listed.end(), std::make_pair(std::string("raw-peer"), proto::MemberState::Alive)),
        listed.end());
    // One exchange per stream: the node ends it after its answer.
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return stats().push_pulls_served == 1; }));
    EXPECT_EQ(logs().count("not a frame for this node; dropping connection"), 0u);
    EXPECT_EQ(stats().decode_errors, 0u);
    EXPECT_TRUE(node_->member(proto::as_bytes("raw-peer")).has_value());

    // A ping over TCP, as a prober falls back to, is acked on its stream.
    TcpConn ping_conn = TcpConn::open(node_->local_addr());
    ASSERT_TRUE(ping_conn.write(frame_of(codec_, ping_for(peer, 99))));
    auto ack = ping_conn.read_frame();
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(any_message(codec_, PacketKind::Stream, *ack, [](const proto::Message& m) { return is_ack(m, 99); }));
    EXPECT_TRUE(ping_conn.closed_by_peer());
}

TEST_F(RawPeerTest, PublishedListFollowsChangesThatRaiseNoEvent) {
    EventLog seen(node_->subscribe());
    UdpPeer peer;
    proto::MemberRecord record = std::get<proto::Alive>(peer.alive()).record;
    record.incarnation = 1;
    record.generation = 0;
    const auto published = [&](auto test) {
        return eventually([&] {
            peer.answer_pings(codec_, node_->local_addr());
            const auto m = node_->member(proto::as_bytes("raw-peer"));
            return m && test(*m);
        });
    };

    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {proto::Alive{record}}));
    ASSERT_TRUE(published([](const auto& m) { return m.incarnation == 1 && m.generation == 0; }));
    // The same claim with the generation the node lacked teaches it.
    record.generation = 9;
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {proto::Alive{record}}));
    EXPECT_TRUE(published([](const auto& m) { return m.generation == 9; }))
        << "a learnt generation was never published";
    // A newer incarnation with nothing else changed.
    record.incarnation = 2;
    peer.send(node_->local_addr(), seal(codec_, PacketKind::Datagram, {proto::Alive{record}}));
    EXPECT_TRUE(published([](const auto& m) { return m.incarnation == 2; }))
        << "a newer incarnation was never published";

    // Neither change was an event: only the join was.
    ASSERT_TRUE(seen.saw<net::event::MemberJoined>("raw-peer"));
    EXPECT_EQ(seen.seen().size(), 1u);
}

// A valid datagram of the tests' cluster, changed by `edit`.
proto::Bytes edited_datagram(void (*edit)(proto::Bytes&)) {
    proto::Bytes packet = seal(plain_codec(), PacketKind::Datagram, {proto::Ack{1}});
    edit(packet);
    return packet;
}

TEST_F(RawPeerTest, EveryDatagramHeaderFaultIsCountedAsADecodeError) {
    struct Case {
        const char* what;
        proto::Bytes packet;
    };
    const Case cases[] = {
        {"bad magic", edited_datagram([](proto::Bytes& p) { p[0] = 'x'; })},
        {"unsupported version", edited_datagram([](proto::Bytes& p) { p[2] = 2; })},
        {"reserved flags", edited_datagram([](proto::Bytes& p) { p[3] = 0x04; })},
        {"stream kind on a datagram", edited_datagram([](proto::Bytes& p) { p[3] = 0x02; })},
        {"encrypted flag to a plaintext node", edited_datagram([](proto::Bytes& p) { p[3] = 0x01; })},
        {"another cluster's label", seal(plain_codec("elsewhere"), PacketKind::Datagram, {proto::Ack{1}})},
        {"too short for a header", proto::Bytes{'c', 'v', 1}},
        {"larger than udp_max_payload", proto::Bytes(1500, 0)},
        {"payload that does not decode", edited_datagram([](proto::Bytes& p) { p.push_back(0xff); })},
    };
    UdpPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = stats();
        peer.send(node_->local_addr(), c.packet);
        EXPECT_TRUE(eventually([&] { return stats().decode_errors == before.decode_errors + 1; }));
        EXPECT_EQ(stats().packets_received, before.packets_received);
        EXPECT_EQ(stats().decrypt_failures, before.decrypt_failures);
    }
}

TEST_F(RawPeerTest, EveryStreamHeaderFaultDropsTheConnectionAndIsCounted) {
    struct Case {
        const char* what;
        proto::Bytes bytes;
        const char* record;
        std::optional<std::string> error;
        bool counted;
    };
    auto bad_magic = plain_header(true);
    bad_magic[0] = 'x';
    const Case cases[] = {
        {"another cluster's label", frame_head(300, plain_header(true, "elsewhere")),
         "not a frame for this node; dropping connection", PacketError(PacketErrorKind::LabelMismatch).text(), true},
        {"bad magic", frame_head(300, bad_magic), "not a frame for this node; dropping connection",
         PacketError(PacketErrorKind::BadMagic).text(), true},
        {"datagram kind on a stream", frame_head(300, plain_header(false)),
         "not a frame for this node; dropping connection", PacketError(PacketErrorKind::KindMismatch).text(), true},
        {"a whole frame of 6 bytes", proto::Bytes{0, 0, 0, 6, 'c', 'v', 1, 2, 0, 0},
         "frame too short to hold a header; dropping connection", std::nullopt, true},
        {"a frame announcing 2 bytes", proto::Bytes{0, 0, 0, 2, 'c', 'v'}, "bad stream frame",
         PacketError(PacketErrorKind::Truncated).text(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs().clear();
        const auto before = stats();
        TcpConn conn = TcpConn::open(node_->local_addr());
        ASSERT_TRUE(conn.write(c.bytes));
        EXPECT_TRUE(conn.closed_by_peer()) << "the node kept the connection";
        ASSERT_TRUE(eventually([&] { return logs().count(c.record) == 1; }));
        const auto record = logs().matching(c.record).front();
        EXPECT_EQ(record.field("error"), c.error);
        EXPECT_EQ(record.target, "corvane_net::conn");
        EXPECT_EQ(record.field("conn").value_or("").rfind("StreamId(in ", 0), 0u);
        if (c.counted) {
            EXPECT_TRUE(eventually([&] { return stats().decode_errors == before.decode_errors + 1; }));
        }
    }
}

TEST_F(NodeTest, EncryptedNodeCountsForeignKeysAsDecryptionFailures) {
    const proto::Key installed = filled_key(0x41);
    const proto::Key foreign = filled_key(0x42);
    NetConfig config = fast_config("sealed");
    config.core.security.emplace();
    config.core.security->push_back(installed.clone());
    auto node = start(std::move(config));
    ASSERT_TRUE(node);
    const auto stats = [&] { return node->stats().stats; };

    std::vector<proto::Key> foreign_keys;
    foreign_keys.push_back(foreign.clone());
    auto foreign_codec = proto::Codec::create(proto::as_bytes("node-tests"), proto::PacketLimits{1400, 8'388'608, 512},
                                              proto::Keyring(std::move(foreign_keys)));
    ASSERT_TRUE(foreign_codec.ok());
    proto::Nonce nonce{};
    nonce[23] = 1;
    proto::Bytes unknown_id;
    const proto::Message ack = proto::Ack{1};
    ASSERT_TRUE(foreign_codec->seal(PacketKind::Datagram, std::span(&ack, 1), nonce, unknown_id).ok());
    // The installed key's id in front of a packet sealed with another key.
    proto::Bytes wrong_key = unknown_id;
    wrong_key[23] = 2;
    proto::store_u32(wrong_key.data() + 4, proto::key_id(installed));

    UdpPeer peer;
    for (const auto* packet : {&unknown_id, &wrong_key}) {
        const auto before = stats();
        peer.send(node->local_addr(), *packet);
        EXPECT_TRUE(eventually([&] { return stats().decrypt_failures == before.decrypt_failures + 1; }));
        EXPECT_EQ(stats().decode_errors, before.decode_errors);
    }
    // A plaintext packet to an encrypted node is a mode mismatch.
    const auto before = stats();
    peer.send(node->local_addr(), seal(plain_codec(), PacketKind::Datagram, {proto::Ack{1}}));
    EXPECT_TRUE(eventually([&] { return stats().decode_errors == before.decode_errors + 1; }));

    // On a stream the header check refuses an unknown key id before the
    // frame is read.
    logs().clear();
    const auto stream_before = stats();
    std::array<std::uint8_t, 8> header;
    std::copy_n(unknown_id.begin(), 8, header.begin());
    header[3] |= 0x02;
    TcpConn conn = TcpConn::open(node->local_addr());
    ASSERT_TRUE(conn.write(frame_head(300, header)));
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return stats().decrypt_failures == stream_before.decrypt_failures + 1; }));
    EXPECT_EQ(logs().count("not a frame for this node; dropping connection",
                           {{"error", PacketError(PacketErrorKind::UnknownKeyId, proto::key_id(foreign)).text()}}),
              1u);
}

}  // namespace
}  // namespace corvane::node_testing
