// Packet nonces: zero in plaintext; with keys, the clock stamp followed by
// the ChaCha20 keystream of the seed, consumed without gaps by datagrams
// and stream frames alike.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/outbox.hpp"
#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::CoreHarness;
using testing::kStart;

const SocketAddress kPeer = testing::addr(200);

// The first `blocks` blocks of the keystream of the fixture's seed: ChaCha20
// with a 64-bit zero nonce and the block counter from 0.
std::vector<std::uint8_t> reference_keystream(std::size_t blocks) {
    const auto seed = testing::keystream_seed();
    std::vector<std::uint8_t> out(64 * blocks);
    const std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> zero{};
    EXPECT_EQ(crypto_stream_chacha20(out.data(), out.size(), zero.data(), seed.data()), 0);
    return out;
}

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return b;
}

// Bytes 8 to 31 of a sealed packet.
proto::Nonce nonce_of(ByteView packet) {
    proto::Nonce n{};
    EXPECT_GE(packet.size(), proto::kSealedHeaderSize);
    std::copy_n(packet.begin() + 8, n.size(), n.begin());
    return n;
}

void expect_nonce(const proto::Nonce& n, std::uint64_t stamp_ms, const std::vector<std::uint8_t>& ks,
                  std::size_t from) {
    const auto stamp = big_endian(stamp_ms);
    EXPECT_TRUE(std::equal(stamp.begin(), stamp.end(), n.begin())) << "stamp";
    EXPECT_TRUE(std::equal(n.begin() + 8, n.end(), ks.begin() + static_cast<std::ptrdiff_t>(from)))
        << "keystream bytes " << from << " to " << from + 15;
}

proto::Nonce send_ack(CoreHarness& h) {
    const proto::Message ack = proto::Ack{1};
    EXPECT_TRUE(h.internals().send_datagram(kPeer, true, std::span(&ack, 1), false, 4));
    auto effects = h.drain_effects();
    EXPECT_EQ(effects.size(), 1u);
    const auto& d = std::get<effect::SendDatagram>(effects.at(0));
    EXPECT_TRUE(h.open_datagram(d).has_value());
    return nonce_of(d.bytes);
}

TEST(NonceTest, PlaintextNoncesAreZero) {
    Outbox outbox(testing::peer_codec(testing::lan()), testing::keystream_seed(), testing::name_hasher(), 5000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outbox.next_nonce(), proto::Nonce{});
}

TEST(NonceTest, SealedDatagramsCarryTheClockAndConsecutiveKeystream) {
    CoreHarness h(true);
    const auto ks = reference_keystream(2);
    const std::uint64_t start_ms = kStart / kNanosPerMilli;
    ASSERT_EQ(h->clock_ms(), start_ms);

    expect_nonce(send_ack(h), start_ms, ks, 0);
    expect_nonce(send_ack(h), start_ms, ks, 16);

    // The stamp follows the clock; the keystream goes on where it stopped,
    // across the end of the first block.
    const Nanos later = kStart + 2'500 * kNanosPerMilli + 999'999;
    h->on_tick(later);
    h.drain_effects();
    ASSERT_EQ(h->clock_ms(), later / kNanosPerMilli);
    expect_nonce(send_ack(h), later / kNanosPerMilli, ks, 32);
    expect_nonce(send_ack(h), later / kNanosPerMilli, ks, 48);
    expect_nonce(send_ack(h), later / kNanosPerMilli, ks, 64);
}

// Where the random half of `n` starts in the keystream.
std::optional<std::size_t> keystream_position(const proto::Nonce& n, const std::vector<std::uint8_t>& ks) {
    const auto at = std::search(ks.begin(), ks.end(), n.begin() + 8, n.end());
    if (at == ks.end()) return std::nullopt;
    return static_cast<std::size_t>(at - ks.begin());
}

// A failed seal spends its nonce, so the keystream shows how many datagrams
// a gossip round tried: it stops at its first failure.
TEST(NonceTest, GossipRoundStopsAtTheFirstFailedDatagram) {
    CoreHarness h(true);
    for (int i = 0; i < 3; ++i) h.add_member("m" + std::to_string(i), testing::addr(static_cast<std::uint8_t>(10 + i)));
    h.flush_broadcasts(kPeer);
    const auto ks = reference_keystream(16);
    const auto before = keystream_position(send_ack(h), ks);
    ASSERT_TRUE(before);

    // Metadata above max_meta_bytes fits the room but cannot be sealed.
    h.internals().queue_broadcast(update::Alive{testing::bytes_of("bad"), Bytes(600, 0x41), kPeer, 1, 1, 1, 1}, false);
    h.internals().gossip(h.now());
    EXPECT_TRUE(h.internals().effects().empty());

    EXPECT_EQ(keystream_position(send_ack(h), ks), *before + 32) << "one failed datagram, then this one";
}

TEST(NonceTest, DifferentSeedsGiveDifferentNonces) {
    CoreHarness a(true);
    CoreHarness b(testing::lan(true), testing::local_identity(), kStart, testing::kSeed, testing::keystream_seed(0x90));
    EXPECT_NE(send_ack(a), send_ack(b));
}

TEST(NonceTest, StreamFramesShareTheKeystream) {
    Outbox outbox(testing::peer_codec(testing::lan(true)), testing::keystream_seed(), testing::name_hasher(), 1234);
    const auto ks = reference_keystream(1);
    expect_nonce(outbox.next_nonce(), 1234, ks, 0);

    const proto::Message ack = proto::Ack{9};
    ASSERT_TRUE(outbox.send_on_stream(StreamId{7}, ack));
    ASSERT_EQ(outbox.effects().size(), 1u);
    const auto frame = std::get<effect::SendOnStream>(outbox.effects().front());
    EXPECT_EQ(frame.id, 7u);
    ASSERT_GT(frame.frame.size(), 4u);
    EXPECT_EQ(proto::load_u32(frame.frame.data()), frame.frame.size() - 4) << "big-endian length prefix";
    const Bytes packet(frame.frame.begin() + 4, frame.frame.end());
    expect_nonce(nonce_of(packet), 1234, ks, 16);
    const auto opened = testing::open_packet(outbox.codec(), packet, proto::PacketKind::Stream);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->messages.size(), 1u);
    EXPECT_EQ(std::get<proto::Ack>(opened->messages[0]).seq, 9u);

    expect_nonce(outbox.next_nonce(), 1234, ks, 32);
}

TEST(NonceTest, RefusedStreamFrameQueuesNothingButSpendsItsNonce) {
    auto config = testing::lan(true);
    config.max_stream_frame = 100;
    Outbox outbox(testing::peer_codec(config), testing::keystream_seed(), testing::name_hasher(), 1);
    const auto ks = reference_keystream(1);

    const Bytes name = testing::bytes_of("big");
    const Bytes meta(60, 0x41);
    const proto::Message alive = proto::Alive{{1, name, kPeer, meta, 1, 1, 0}};
    EXPECT_FALSE(outbox.send_on_stream(StreamId{1}, alive));
    EXPECT_TRUE(outbox.effects().empty());
    expect_nonce(outbox.next_nonce(), 1, ks, 16);
}

}  // namespace
}  // namespace corvane::core
