// The keyed hash of the core's indexes: the node's secret decides where
// each name lands, so names chosen to collide under a public hash do not
// pile up on one probe run.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "colliding_names.hpp"
#include "core/broadcast_queue.hpp"
#include "core/member_table.hpp"
#include "core/name_hasher.hpp"
#include "core_fixture.hpp"
#include "index_test_access.hpp"

namespace corvane::core {
namespace {

using testing::CoreHarness;

TEST(NameHasherTest, IsSipHash24UnderItsKey) {
    // The reference vectors of SipHash-2-4: key 00..0f, inputs 00..(n-1).
    NameHasher::Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 15> input;
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
    const NameHasher hash(key);
    EXPECT_EQ(hash(ByteView(input.data(), 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(hash(ByteView(input.data(), 1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(hash(ByteView(input.data(), 15)), 0xa129ca6149be45e5ULL);
}

TEST(NameHasherTest, TheKeyDecidesEveryHash) {
    const std::vector<Bytes> names = testing::names_colliding_unkeyed(64, 0);
    const NameHasher a = testing::name_hasher(0x70);
    const NameHasher again = testing::name_hasher(0x70);
    const NameHasher b = testing::name_hasher(0x71);
    for (const Bytes& name : names) {
        EXPECT_EQ(a(name), again(name));
        EXPECT_NE(a(name), b(name));
    }

    const auto seed = testing::keystream_seed(0x40);
    const auto other_seed = testing::keystream_seed(0x41);
    EXPECT_EQ(NameHasher::derived_from(seed), NameHasher::derived_from(seed));
    EXPECT_NE(NameHasher::derived_from(seed), NameHasher::derived_from(other_seed));
}

TEST(NameHasherTest, ACoreKeysItsTableAndQueueAlikeFromItsSeed) {
    CoreHarness one(testing::lan(), testing::local_identity(), testing::kStart, testing::kSeed,
                    testing::keystream_seed(0x40));
    CoreHarness same(testing::lan(), testing::local_identity(), testing::kStart, testing::kSeed,
                     testing::keystream_seed(0x40));
    CoreHarness other(testing::lan(), testing::local_identity(), testing::kStart, testing::kSeed,
                      testing::keystream_seed(0x41));
    EXPECT_EQ(one->table().hasher(), one->broadcasts().hasher());
    EXPECT_EQ(one->table().hasher(), same->table().hasher());
    EXPECT_NE(one->table().hasher(), other->table().hasher());
}

// Names that, hashed without a secret, all start their probes at the same
// place of an index of up to 4,096 places: there the whole set shares one
// run, and every lookup walks it.
constexpr std::size_t kColliding = 2048;
constexpr unsigned kCollidingBits = 12;
// Keyed, at the index's load, the longest run stays in the tens.
constexpr std::size_t kLongestProbe = 64;

std::vector<NameHasher> hashers() {
    NameHasher::Key random;
    randombytes_buf(random.data(), random.size());
    return {testing::name_hasher(0x70), testing::name_hasher(0x01), NameHasher(random)};
}

class CollidingNames : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Bytes& name : names_) ASSERT_EQ(testing::unkeyed_hash(name) & 0xfff, 0u);
    }
    static SocketAddress address_of(std::size_t i) {
        return SocketAddress::v4({127, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 7946);
    }
    const std::vector<Bytes> names_ = testing::names_colliding_unkeyed(kColliding, kCollidingBits);
};

TEST_F(CollidingNames, SpreadOverTheMemberTablesIndexes) {
    for (const NameHasher& hasher : hashers()) {
        MemberTable table(hasher);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            Member m;
            m.name = names_[i];
            m.address = address_of(i);
            m.incarnation = 1;
            table.insert(std::move(m));
        }
        EXPECT_LE(MemberTableTestAccess::longest_name_probe(table), kLongestProbe);
        EXPECT_LE(MemberTableTestAccess::longest_address_probe(table), kLongestProbe);
        for (const Bytes& name : names_) ASSERT_NE(table.find(name), nullptr);
    }
}

TEST_F(CollidingNames, SpreadOverTheBroadcastQueuesIndex) {
    for (const NameHasher& hasher : hashers()) {
        BroadcastQueue queue(hasher);
        for (std::size_t i = 0; i < names_.size(); ++i)
            queue.insert(update::Alive{names_[i], {}, address_of(i), 1, 1, 1, 1}, 40, false);
        EXPECT_LE(BroadcastQueueTestAccess::longest_name_probe(queue), kLongestProbe);
        for (const Bytes& name : names_) ASSERT_TRUE(queue.contains(name));
    }
}

}  // namespace
}  // namespace corvane::core
