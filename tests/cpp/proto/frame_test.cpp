/*
 * Tests the framing of a byte stream into length-prefixed packets. FrameReader takes chunks
 * through push and hands out one frame per next_frame call: NeedMore while the frame is
 * incomplete, the body without its 4-byte prefix once it is whole, or a PacketError when the
 * announced length is refused. The tests cover how the reader releases consumed bytes, the
 * accepted length range, errors that persist, and independence from chunk boundaries. build_frame
 * seals a message through a Codec and prefixes it, so its output can be read back by a FrameReader
 * and opened by the same Codec.
 */
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::Arena;
using test_support::counting_key;
using test_support::to_hex;

// Builds one well-formed frame: a 4-byte length prefix holding body_len, then body_len copies of
// fill; frame_of(20, 0x61) is 24 bytes long.
Bytes frame_of(std::size_t body_len, std::uint8_t fill) {
    Bytes f;
    put_u32(f, static_cast<std::uint32_t>(body_len));
    f.insert(f.end(), body_len, fill);
    return f;
}

bool need_more(const FrameReader::Next& n) { return std::holds_alternative<FrameReader::NeedMore>(n); }

// Renders any outcome as text so that a failed assertion shows what came back instead of the
// expected alternative.
std::string describe(const FrameReader::Next& n) {
    if (need_more(n)) return "need more";
    if (auto* e = std::get_if<PacketError>(&n)) return e->text();
    return "frame " + to_hex(std::get<Bytes>(n));
}

TEST(FrameReader, ConsumesNothingUntilTheFrameIsComplete) {
    FrameReader reader(1024);
    EXPECT_FALSE(reader.has_unread());
    EXPECT_TRUE(need_more(reader.next_frame()));

    const Bytes f = frame_of(20, 0x61);
    // Pushes every byte but the last one at a time; after each push the reader must still answer
    // NeedMore, show every pushed byte through unread() and keep read_position at 0, whether the
    // prefix or the body is partial.
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        reader.push(ByteView(f).subspan(i, 1));
        ASSERT_TRUE(need_more(reader.next_frame())) << i;
        // The connection reads the first header through unread().
        EXPECT_EQ(to_hex(reader.unread()), to_hex(ByteView(f).first(i + 1)));
        EXPECT_EQ(reader.read_position(), 0u);
        EXPECT_TRUE(reader.has_unread());
    }
    // The last byte completes the 24-byte frame; the 20-byte body comes back and nothing stays
    // buffered.
    reader.push(ByteView(f).last(1));
    auto next = reader.next_frame();
    ASSERT_TRUE(std::holds_alternative<Bytes>(next)) << describe(next);
    EXPECT_EQ(std::get<Bytes>(next), Bytes(20, 0x61));
    EXPECT_FALSE(reader.has_unread());
}

// Consumed bytes are cleared when all is read, moved out only once at least
// half of the buffer is consumed, and otherwise left in place.
TEST(FrameReader, ReleasesConsumedBytesByTheHalfRule) {
    struct Case {
        std::size_t first_body;  // the frame taken is 4 bytes longer
        // How many leading bytes of the second frame are pushed along with the first frame, and
        // the read_position expected after the first frame is taken.
        std::size_t buffered_after;
        std::size_t position_after;
    };
    // Worked row {8, 40, 12}: the buffer holds 12 + 40 = 52 bytes, and taking the 12-byte first
    // frame consumes 12, which is less than 26, so the bytes stay and read_position is 12.
    const Case cases[] = {
        {30, 10, 0},   // 34 >= 44 / 2: compacted
        {8, 40, 12},   // 12 < 52 / 2: left in place
        {16, 20, 0},   // 20 >= 40 / 2
        {16, 21, 0},   // 20 >= 41 / 2, rounded down
        {16, 22, 20},  // 20 < 42 / 2
        {16, 0, 0},    // all read: cleared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first_body) + " then " + std::to_string(c.buffered_after));
        FrameReader reader(1024);
        const Bytes second = frame_of(60, 0x62);
        Bytes pushed = frame_of(c.first_body, 0x61);
        // Adds only the first buffered_after bytes of the 64-byte second frame, so the buffer ends
        // partway into it, or exactly at the end of the first frame when the count is 0.
        pushed.insert(pushed.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(c.buffered_after));
        reader.push(pushed);

        auto first = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<Bytes>(first)) << describe(first);
        EXPECT_EQ(std::get<Bytes>(first), Bytes(c.first_body, 0x61));
        EXPECT_EQ(reader.read_position(), c.position_after);
        EXPECT_EQ(to_hex(reader.unread()), to_hex(ByteView(second).first(c.buffered_after)));
        EXPECT_EQ(reader.has_unread(), c.buffered_after > 0);
        // Only the all-read row has fewer than 4 bytes buffered and stops here.
        if (c.buffered_after < 4) continue;

        // The rest of the second frame lands after what is buffered.
        EXPECT_TRUE(need_more(reader.next_frame()));
        // Whether the buffer was compacted or left in place, the appended remainder must join the
        // buffered head into one 60-byte body.
        reader.push(ByteView(second).subspan(c.buffered_after));
        auto next = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<Bytes>(next)) << describe(next);
        EXPECT_EQ(std::get<Bytes>(next), Bytes(60, 0x62));
        // Once everything is read the buffer is cleared again, so the position returns to 0.
        EXPECT_EQ(reader.read_position(), 0u);
        EXPECT_FALSE(reader.has_unread());
    }
}

TEST(FrameReader, AnnouncedLengthBounds) {
    using K = PacketErrorKind;
    struct Case {
        std::uint32_t maximum;
        std::uint32_t announced;
        std::optional<K> error;  // nothing: a frame once the body is in
    };
    // The rows set the accepted range: announced lengths from 4 up to the maximum pass, 65 over 64
    // gives TooLarge, and 3 or 0 give Truncated. The last row is both below 4 and above the
    // maximum of 2, and it must report TooLarge.
    const Case cases[] = {
        {64, 64, {}},          {64, 4, {}},           {64, 65, K::TooLarge},
        {64, 3, K::Truncated}, {64, 0, K::Truncated}, {2, 3, K::TooLarge},  // the maximum is checked first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximum) + "/" + std::to_string(c.announced));
        FrameReader reader(c.maximum);
        // Only the prefix is pushed, so an error must come from the length alone, while an
        // accepted length has to wait for its body.
        Bytes prefix;
        put_u32(prefix, c.announced);
        reader.push(prefix);
        auto next = reader.next_frame();
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<PacketError>(next)) << describe(next);
            EXPECT_EQ(std::get<PacketError>(next).kind, *c.error);
            continue;
        }
        ASSERT_TRUE(need_more(next));
        reader.push(Bytes(c.announced, 0x7A));
        next = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<Bytes>(next)) << describe(next);
        EXPECT_EQ(std::get<Bytes>(next).size(), c.announced);
    }
}

// Prefix plus length must not wrap around in 32 bits.
TEST(FrameReader, HugeAnnouncementsWaitForTheirBytes) {
    // With a maximum of 0xFFFFFFFF each length passes the size check. 0xFFFFFFFC plus the 4-byte
    // prefix is exactly 2^32 and the other two exceed it, so a 32-bit sum would wrap to a small
    // total that 12 buffered bytes seem to satisfy.
    for (std::uint32_t announced : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFDu}) {
        FrameReader reader(0xFFFFFFFF);
        Bytes pushed;
        put_u32(pushed, announced);
        pushed.insert(pushed.end(), 8, 0x55);
        reader.push(pushed);
        auto next = reader.next_frame();
        EXPECT_TRUE(need_more(next)) << announced << ": " << describe(next);
        EXPECT_EQ(reader.unread().size(), 12u);
    }
}

TEST(FrameReader, BrokenStaysBroken) {
    using K = PacketErrorKind;
    // 101 exceeds the maximum of 100 and 2 is below the 4-byte minimum, giving one run for each
    // error kind.
    for (std::uint32_t bad_len : {101u, 2u}) {
        const K expected = bad_len > 100 ? K::TooLarge : K::Truncated;
        SCOPED_TRACE(bad_len);
        FrameReader reader(100);
        // A valid 14-byte frame followed by a bare prefix with the bad length.
        Bytes pushed = frame_of(10, 0x61);
        put_u32(pushed, bad_len);
        reader.push(pushed);  // no body byte of the bad frame is needed to refuse it

        auto first = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<Bytes>(first)) << describe(first);
        // After the error the reader shows no unread bytes and position 0, yet has_unread stays
        // true, so a caller does not take the stream for cleanly ended.
        auto broken = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<PacketError>(broken)) << describe(broken);
        EXPECT_EQ(std::get<PacketError>(broken).kind, expected);
        EXPECT_TRUE(reader.unread().empty());
        EXPECT_EQ(reader.read_position(), 0u);
        EXPECT_TRUE(reader.has_unread());

        // Later pushes are not buffered: unread stays empty and each call repeats the same error
        // kind.
        reader.push(frame_of(10, 0x62));
        EXPECT_TRUE(reader.unread().empty());
        for (int i = 0; i < 2; ++i) {
            auto again = reader.next_frame();
            ASSERT_TRUE(std::holds_alternative<PacketError>(again)) << describe(again);
            EXPECT_EQ(std::get<PacketError>(again).kind, expected);
        }
        EXPECT_TRUE(reader.has_unread());
    }
}

// Whatever the chunking, the frames come out whole and in order.
TEST(FrameReader, AnyChunkingYieldsTheSameFrames) {
    // The fixed seed makes failures reproducible. Bodies run from 4 to 303 bytes, so the reader
    // maximum of 304 admits them all.
    std::mt19937 rng(4242);
    std::vector<Bytes> bodies;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        Bytes body(4 + rng() % 300);
        for (auto& b : body) b = static_cast<std::uint8_t>(rng());
        put_u32(stream, static_cast<std::uint32_t>(body.size()));
        stream.insert(stream.end(), body.begin(), body.end());
        bodies.push_back(std::move(body));
    }
    // Each round cuts the same stream into random chunks of 1 to max_chunk bytes. After each push
    // it drains frames until NeedMore, and the frames must match the bodies in order and leave
    // nothing buffered.
    for (std::size_t max_chunk : {1u, 7u, 64u, 1000u, 5000u}) {
        SCOPED_TRACE(max_chunk);
        FrameReader reader(304);
        std::size_t taken = 0;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % max_chunk);
            reader.push(ByteView(stream).subspan(at, n));
            at += n;
            for (;;) {
                auto next = reader.next_frame();
                if (need_more(next)) break;
                ASSERT_TRUE(std::holds_alternative<Bytes>(next)) << describe(next);
                ASSERT_LT(taken, bodies.size());
                ASSERT_EQ(std::get<Bytes>(next), bodies[taken]) << "frame " << taken;
                ++taken;
            }
        }
        EXPECT_EQ(taken, bodies.size());
        EXPECT_FALSE(reader.has_unread());
    }
}

TEST(BuildFrame, PrefixesOneSealedStreamPacket) {
    Arena arena;
    const Message ping = Ping{5, arena.text("b"), arena.text("a"), test_support::v4(10, 0, 0, 1, 7946)};
    const PacketLimits limits{1400, 4096, 512};
    std::vector<Key> keys;
    keys.push_back(counting_key(1));
    auto plain = Codec::create(as_bytes("prod"), limits, std::nullopt);
    auto sealed = Codec::create(as_bytes("prod"), limits, Keyring(std::move(keys)));
    ASSERT_TRUE(plain.ok() && sealed.ok());
    // The same checks run for a codec without a keyring and for one sealed with a single key.
    for (const Codec* codec : {&*plain, &*sealed}) {
        SCOPED_TRACE(codec->encrypted() ? "encrypted" : "plaintext");
        auto frame = build_frame(*codec, ping, Nonce{});
        ASSERT_TRUE(frame.has_value());
        ASSERT_GE(frame->size(), 4u);
        // The prefix must count exactly the bytes that follow it.
        EXPECT_EQ(load_u32(frame->data()), frame->size() - 4);
        EXPECT_EQ((*frame)[4 + 3] & 0x02, 0x02);  // the stream flag

        // The reader is bounded by limits.stream, so the sealed packet must fit within that limit.
        FrameReader reader(static_cast<std::uint32_t>(limits.stream));
        reader.push(*frame);
        auto next = reader.next_frame();
        ASSERT_TRUE(std::holds_alternative<Bytes>(next)) << describe(next);
        Bytes packet = std::get<Bytes>(std::move(next));
        // The frame body must open as a Stream packet whose first message equals the ping.
        auto opened = codec->open(PacketKind::Stream, packet);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        auto m = opened->next();
        ASSERT_TRUE(m.has_value());
        test_support::expect_same_message(*m, ping);
    }
}

TEST(BuildFrame, NothingWhenSealingRefuses) {
    Arena arena;
    const PacketLimits limits{100, 100, 512};
    auto codec = Codec::create(as_bytes("prod"), limits, std::nullopt);
    ASSERT_TRUE(codec.ok());
    // build_frame must return no value when sealing fails: once for the message named too_big, and
    // once for a record whose version_min is set to 0.
    const Message too_big = Alive{test_support::record(arena, "n", test_support::v4(1, 1, 1, 1, 1), 200)};
    EXPECT_FALSE(build_frame(*codec, too_big, Nonce{}).has_value());
    MemberRecord bad = test_support::record(arena, "n", test_support::v4(1, 1, 1, 1, 1));
    bad.version_min = 0;
    EXPECT_FALSE(build_frame(*codec, Alive{bad}, Nonce{}).has_value());
}

}  // namespace
}  // namespace corvane::proto
