#include "proto/varint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::from_hex;
using test_support::to_hex;

// Values at every size step of the encoding, plus a deterministic spread.
std::vector<std::uint32_t> interesting_values() {
    std::vector<std::uint32_t> v{0, 1, 0xFFFFFFFF};
    for (int bits = 1; bits < 32; ++bits) {
        std::uint32_t p = std::uint32_t{1} << bits;
        v.insert(v.end(), {p - 1, p, p + 1});
    }
    std::mt19937 rng(20240601);
    for (int i = 0; i < 2000; ++i) v.push_back(static_cast<std::uint32_t>(rng()) >> (rng() % 32));
    return v;
}

TEST(Varint, RoundTripsEveryValueInItsPredictedSize) {
    for (std::uint32_t value : interesting_values()) {
        Bytes out{0xAA};  // writers append; what is there already stays
        write_varint(out, value);
        ASSERT_EQ(out.size(), 1 + varint_size(value)) << value;
        ASSERT_EQ(out[0], 0xAA);
        Cursor in(ByteView(out).subspan(1));
        auto read = read_varint(in);
        ASSERT_TRUE(read.ok()) << value;
        EXPECT_EQ(*read, value);
        EXPECT_TRUE(in.empty()) << value;
    }
}

TEST(Varint, ReadStopsAtTheEndOfTheForm) {
    Bytes in_bytes = from_hex("ac02ff");  // 300, then a byte that belongs to the next field
    Cursor in(in_bytes);
    auto read = read_varint(in);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, 300u);
    EXPECT_EQ(in.remaining(), 1u);
}

// Padding a minimal form with a zero group gives the same number in one more
// byte; every such form must be refused, not read as the number.
TEST(Varint, RejectsEveryPaddedForm) {
    for (std::uint32_t value : interesting_values()) {
        if (varint_size(value) == 5) continue;  // a sixth byte is refused for its length anyway
        Bytes padded;
        write_varint(padded, value);
        padded.back() |= 0x80;
        padded.push_back(0x00);
        Cursor in(padded);
        auto read = read_varint(in);
        ASSERT_FALSE(read.ok()) << to_hex(padded);
        EXPECT_EQ(read.error().kind, PacketErrorKind::MalformedVarint) << to_hex(padded);
    }
}

// A form cut short is a malformed varint, not a truncated input.
TEST(Varint, EveryStrictPrefixOfAFormIsMalformed) {
    for (std::uint32_t value : {128u, 16384u, 2097152u, 268435456u, 0xFFFFFFFFu}) {
        Bytes full;
        write_varint(full, value);
        for (std::size_t n = 0; n < full.size(); ++n) {
            Cursor in(ByteView(full).first(n));
            auto read = read_varint(in);
            ASSERT_FALSE(read.ok()) << value << " cut to " << n;
            EXPECT_EQ(read.error().kind, PacketErrorKind::MalformedVarint);
        }
    }
}

TEST(Varint, FifthByteBounds) {
    struct Case {
        const char* hex;
        bool ok;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"8080808001", true, 0x10000000}, {"ffffffff0f", true, 0xFFFFFFFF}, {"ffffffff10", false, 0},
        {"ffffffff7f", false, 0},         {"ffffffff8f", false, 0},  // continuation on the fifth byte
        {"8080808000", false, 0},                                    // zero fifth byte: non-minimal
        {"808080808001", false, 0},                                  // six bytes
    };
    for (const Case& c : cases) {
        Bytes b = from_hex(c.hex);
        Cursor in(b);
        auto read = read_varint(in);
        ASSERT_EQ(read.ok(), c.ok) << c.hex;
        if (c.ok)
            EXPECT_EQ(*read, c.value) << c.hex;
        else
            EXPECT_EQ(read.error().kind, PacketErrorKind::MalformedVarint) << c.hex;
    }
}

TEST(Varint, WriteBytesPrefixesTheLength) {
    for (std::size_t n : {0u, 1u, 127u, 128u, 300u}) {
        Bytes payload(n, 0x5A);
        Bytes out{0x01};
        write_bytes(out, payload);
        Cursor in(ByteView(out).subspan(1));
        auto len = read_varint(in);
        ASSERT_TRUE(len.ok());
        EXPECT_EQ(*len, n);
        EXPECT_EQ(in.remaining(), n);
        EXPECT_EQ(out.size(), 1 + varint_size(static_cast<std::uint32_t>(n)) + n);
        EXPECT_TRUE(bytes_equal(in.rest(), payload));
    }
}

}  // namespace
}  // namespace corvane::proto
