// ShortBytes assigned from views of other buffers and of its own bytes,
// for lengths on both sides of the inline limit.
#include "core/short_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::core {
namespace {

constexpr std::size_t kInline = ShortBytes::kInline;

proto::Bytes pattern(std::size_t n, std::uint8_t first) {
    proto::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

std::string describe(proto::ByteView b) { return std::to_string(b.size()) + " bytes"; }

const std::vector<std::size_t> kLengths{0, 1, kInline - 1, kInline, kInline + 1, 40};

TEST(ShortBytesTest, TakesAnotherBufferOfAnyLength) {
    for (const std::size_t from : kLengths) {
        for (const std::size_t to : kLengths) {
            ShortBytes s(pattern(from, 1));
            const proto::Bytes other = pattern(to, 100);
            s = proto::ByteView(other);
            EXPECT_EQ(s, other) << describe(other) << " over " << from;
            ShortBytes t(pattern(from, 1));
            t = other;
            EXPECT_EQ(t, other) << describe(other) << " over " << from;
        }
    }
}

// A part of its own bytes: [offset, offset + length) of a string of `size`.
struct OwnPart {
    std::size_t size;
    std::size_t offset;
    std::size_t length;
};

void PrintTo(const OwnPart& p, std::ostream* os) {
    *os << "[" << p.offset << ", " << p.offset + p.length << ") of " << p.size;
}

class ShortBytesOwnPartTest : public ::testing::TestWithParam<OwnPart> {};

TEST_P(ShortBytesOwnPartTest, HoldsExactlyThatPartAfterwards) {
    const OwnPart p = GetParam();
    const proto::Bytes original = pattern(p.size, 1);
    const proto::Bytes expected(original.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                original.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
    ShortBytes s(original);
    s = s.view().subspan(p.offset, p.length);
    EXPECT_EQ(s.size(), p.length);
    EXPECT_EQ(s, expected);
    // The copy assignment of itself is the whole-view case by another way.
    ShortBytes whole(original);
    const ShortBytes& same = whole;
    whole = same;
    EXPECT_EQ(whole, original);
}

INSTANTIATE_TEST_SUITE_P(Views, ShortBytesOwnPartTest,
                         ::testing::Values(
                             // The whole of it.
                             OwnPart{0, 0, 0}, OwnPart{kInline - 1, 0, kInline - 1}, OwnPart{kInline, 0, kInline},
                             OwnPart{kInline + 1, 0, kInline + 1}, OwnPart{40, 0, 40},
                             // Its first bytes: the view starts where its own bytes do.
                             OwnPart{kInline - 1, 0, 3}, OwnPart{kInline, 0, kInline - 1}, OwnPart{kInline, 0, 0},
                             OwnPart{kInline + 1, 0, kInline}, OwnPart{kInline + 1, 0, kInline - 1},
                             OwnPart{40, 0, kInline + 1}, OwnPart{40, 0, kInline}, OwnPart{40, 0, 1},
                             // Its last bytes, and a middle part overlapping both ends of the result.
                             OwnPart{kInline, 1, kInline - 1}, OwnPart{kInline + 1, 1, kInline}, OwnPart{40, 24, 16},
                             OwnPart{40, 1, 38}, OwnPart{kInline + 1, 2, kInline - 3}));

}  // namespace
}  // namespace corvane::core
