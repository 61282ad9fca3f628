// The read-ahead over a run of items: whatever the run's length and its mix
// of items about members and others, the caller sees exactly the items of
// the run, in order, once each; the hints it gives the table and the queue
// change nothing they hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/broadcast_queue.hpp"
#include "core/lookahead_reader.hpp"
#include "core/member_table.hpp"
#include "core_fixture.hpp"

namespace corvane::core {
namespace {

using testing::addr;
using testing::bytes_of;

// An item of the run: about a member (`name` set) or about none.
struct Item {
    std::size_t index = 0;
    const proto::Bytes* name = nullptr;
};

// A source like a decoded payload: hands out its items once, then nothing.
struct Items {
    const std::vector<Item>* all = nullptr;
    std::size_t next_at = 0;
    std::optional<Item> next() noexcept {
        if (next_at == all->size()) return std::nullopt;
        return (*all)[next_at++];
    }
};

std::optional<ByteView> name_of(const Item& item) noexcept {
    if (!item.name) return std::nullopt;
    return ByteView(*item.name);
}

TEST(LookaheadReader, HandsOutEveryItemInOrderWhateverTheRunsLengthAndMix) {
    MemberTable table(testing::name_hasher());
    BroadcastQueue queue(testing::name_hasher());
    std::vector<proto::Bytes> names;
    for (std::size_t i = 0; i < 64; ++i) names.push_back(bytes_of("m" + std::to_string(i)));
    // Half the names are known, so some hints find a member and some not.
    for (std::size_t i = 0; i < names.size(); i += 2) {
        Member m;
        m.name = names[i];
        m.address = addr(static_cast<std::uint8_t>(i + 1));
        table.insert(std::move(m));
        queue.insert(update::Dead{names[i], names[i], 0, 1}, 12, false);
    }
    const std::size_t table_size = table.size();
    const std::size_t queue_size = queue.size();

    // Lengths around the read-ahead's two distances and past a wrap of it.
    for (const std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64}) {
        for (const std::size_t every : {1, 2, 3, 1000}) {
            for (const bool with_queue : {false, true}) {
                std::vector<Item> run;
                for (std::size_t i = 0; i < length; ++i)
                    run.push_back({i, i % every == 0 ? &names[(i * 5) % names.size()] : nullptr});
                LookaheadReader reader(Items{&run}, table, with_queue ? &queue : nullptr, name_of);
                std::vector<Item> seen;
                while (auto item = reader.next()) seen.push_back(*item);
                EXPECT_FALSE(reader.next().has_value());
                ASSERT_EQ(seen.size(), run.size()) << "length " << length << ", every " << every;
                for (std::size_t i = 0; i < run.size(); ++i) {
                    EXPECT_EQ(seen[i].index, run[i].index) << "length " << length << ", item " << i;
                    EXPECT_EQ(seen[i].name, run[i].name) << "length " << length << ", item " << i;
                }
            }
        }
    }
    EXPECT_EQ(table.size(), table_size);
    EXPECT_EQ(queue.size(), queue_size);
}

}  // namespace
}  // namespace corvane::core
