// The broadcast queue against a plain ordered map of (transmissions, id):
// random inserts, replacements, removals, transmissions in and out of
// order, retirements and the shrinking that follows mass removals must give
// the same order, entries and size counts at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/broadcast_queue.hpp"
#include "core/fill_stop.hpp"
#include "core_fixture.hpp"
#include "index_test_access.hpp"

namespace corvane::core {

namespace {

using testing::bytes_of;
using Key = BroadcastQueue::Key;

struct Expected {
    std::string name;
    std::uint32_t size;
    bool only_live;
};

class Model {
public:
    void insert(const std::string& name, std::uint32_t size, bool only_live) {
        erase(name);
        const Key key{0, next_id_++};
        entries_[key] = {name, size, only_live};
        by_name_[name] = key;
    }
    void erase(const std::string& name) {
        const auto it = by_name_.find(name);
        if (it == by_name_.end()) return;
        entries_.erase(it->second);
        by_name_.erase(it);
    }
    void count_transmission(const Key& key) {
        auto node = entries_.extract(key);
        const Key moved{key.first == UINT32_MAX ? UINT32_MAX : key.first + 1, key.second};
        by_name_[node.mapped().name] = moved;
        node.key() = moved;
        entries_.insert(std::move(node));
    }
    void retire(std::uint32_t limit) {
        while (!entries_.empty() && std::prev(entries_.end())->first.first >= limit) {
            by_name_.erase(std::prev(entries_.end())->second.name);
            entries_.erase(std::prev(entries_.end()));
        }
    }
    const std::map<Key, Expected>& entries() const { return entries_; }

private:
    std::map<Key, Expected> entries_;
    std::map<std::string, Key> by_name_;
    std::uint64_t next_id_ = 0;
};

MemberUpdate suspect_about(const std::string& name) { return update::Suspect{bytes_of(name), bytes_of("x"), 0, 1}; }

void expect_same(const BroadcastQueue& queue, const Model& model) {
    ASSERT_EQ(queue.size(), model.entries().size());
    ASSERT_EQ(BroadcastQueueTestAccess::indexed(queue), queue.size());
    auto expected = model.entries().begin();
    std::map<std::uint64_t, std::uint64_t> sizes;
    for (const auto& [key, entry] : queue) {
        ASSERT_NE(expected, model.entries().end());
        ASSERT_EQ(key, expected->first);
        ASSERT_EQ(proto::as_text(update_name(entry.update)), expected->second.name);
        ASSERT_EQ(entry.size, expected->second.size);
        ASSERT_EQ(entry.only_live, expected->second.only_live);
        ASSERT_TRUE(queue.contains(bytes_of(expected->second.name)));
        ++sizes[entry.size];
        ++expected;
    }
    ASSERT_EQ(expected, model.entries().end());
    ASSERT_EQ(queue.smallest_size(), sizes.empty() ? 0 : sizes.begin()->first);
    for (const std::uint64_t room : {0u, 15u, 30u, 45u, 60u}) {
        std::uint64_t n = 0;
        for (const auto& [size, count] : sizes) n += size <= room ? count : 0;
        ASSERT_EQ(queue.count_at_most(room), n) << room;
    }
}

// The handle and key of the queued entry at `position` in queue order.
std::pair<BroadcastQueue::Handle, Key> entry_at(const BroadcastQueue& queue, std::size_t position) {
    auto it = queue.begin();
    for (std::size_t i = 0; i < position; ++i) ++it;
    return {it.handle(), (*it).first};
}

struct ModelCase {
    std::size_t names;  // how many distinct names the steps draw from
    std::size_t steps;
    std::uint64_t seed;
};

class BroadcastQueueModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BroadcastQueueModelTest, MatchesAnOrderedMapAtEveryStep) {
    const ModelCase c = GetParam();
    std::mt19937_64 rng(c.seed);
    const auto draw = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    BroadcastQueue queue(testing::name_hasher());
    Model model;
    // Large cases start full, so that mass removals leave the chunks sparse.
    if (c.names >= 1000)
        for (std::size_t i = 0; i < c.names; ++i) {
            queue.insert(suspect_about("n" + std::to_string(i)), 20, false);
            model.insert("n" + std::to_string(i), 20, false);
        }
    for (std::size_t step = 0; step < c.steps; ++step) {
        const std::uint64_t op = draw(100);
        if (op < 45) {
            const std::string name = "n" + std::to_string(draw(c.names));
            const auto size = static_cast<std::uint32_t>(10 + draw(50));
            const bool only_live = draw(4) == 0;
            queue.insert(suspect_about(name), size, only_live);
            model.insert(name, size, only_live);
        } else if (op < 55) {
            const std::string name = "n" + std::to_string(draw(c.names));
            queue.erase_name(bytes_of(name));
            model.erase(name);
        } else if (op < 90 && !model.entries().empty()) {
            // Mostly from the front, as datagrams take them; sometimes from
            // anywhere, so entries reach the next count out of order.
            const std::size_t n = model.entries().size();
            const std::size_t position = draw(3) == 0 ? draw(n) : draw(std::min<std::size_t>(n, 4));
            const auto [handle, key] = entry_at(queue, position);
            queue.count_transmission(handle);
            model.count_transmission(key);
        } else if (op < 93) {
            const auto limit = static_cast<std::uint32_t>(1 + draw(6));
            queue.retire(limit);
            model.retire(limit);
        } else if (op < 94) {
            // A mass removal: the queue shrinks into fewer chunks.
            for (std::size_t i = 0; i < c.names; ++i) {
                if (draw(10) == 0) continue;
                const std::string name = "n" + std::to_string(i);
                queue.erase_name(bytes_of(name));
                model.erase(name);
            }
        }
        expect_same(queue, model);
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastQueueModelTest,
                         ::testing::Values(ModelCase{8, 3000, 1}, ModelCase{60, 3000, 2}, ModelCase{1500, 4000, 3},
                                           ModelCase{1500, 4000, 4}));

// A datagram's fill walk over random queues of varied sizes: at every
// entry the stop test must say whether one not reached yet still fits, as
// a look over the rest of the queue does and as the count of fitting
// entries less the fitting ones taken does, so the walk that stops there
// takes what a walk of the whole queue takes.
TEST(FillStopTest, StopsWhereNoEntryNotReachedFitsAndTakesWhatAWholeWalkTakes) {
    std::mt19937_64 rng(11);
    const auto draw = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    FillStop stop;
    for (int round = 0; round < 400; ++round) {
        BroadcastQueue queue(testing::name_hasher());
        const std::size_t entries = draw(120);
        // Few sizes in some rounds, so that sizes repeat and run out.
        const std::uint64_t spread = draw(2) == 0 ? 4 : 400;
        for (std::size_t i = 0; i < entries; ++i)
            queue.insert(suspect_about("n" + std::to_string(i)), static_cast<std::uint32_t>(10 + draw(spread)), false);
        for (std::size_t i = 0; i < entries / 2; ++i) queue.count_transmission(entry_at(queue, draw(entries)).first);
        std::vector<std::uint32_t> walk;  // the sizes in queue order
        for (const auto& [key, entry] : queue) walk.push_back(entry.size);
        const std::uint64_t start_room = draw(1400);

        // The whole walk, with the stop test asked at every entry.
        std::uint64_t room = start_room;
        std::vector<std::size_t> whole;
        stop.start(queue.size_counts());
        std::size_t stopped_at = walk.size();
        for (std::size_t i = 0; i < walk.size(); ++i) {
            const bool rest_fits = std::any_of(walk.begin() + static_cast<std::ptrdiff_t>(i), walk.end(),
                                               [&](std::uint32_t size) { return size <= room; });
            const auto taken_fitting = static_cast<std::uint64_t>(
                std::count_if(whole.begin(), whole.end(), [&](std::size_t t) { return walk[t] <= room; }));
            ASSERT_EQ(rest_fits, queue.count_at_most(room) > taken_fitting);
            ASSERT_EQ(stop.any_fits(room), rest_fits) << "round " << round << ", entry " << i << ", room " << room;
            if (!rest_fits && stopped_at == walk.size()) stopped_at = i;
            if (walk[i] > room) continue;
            room -= walk[i];
            whole.push_back(i);
            stop.take(walk[i]);
        }
        stop.finish();
        // Everything taken lies ahead of the stop.
        for (const std::size_t i : whole) ASSERT_LT(i, stopped_at) << "round " << round;
    }
}

TEST(BroadcastQueueModelTest, StaleHandlesAreIgnored) {
    BroadcastQueue queue(testing::name_hasher());
    queue.insert(suspect_about("a"), 20, false);
    const auto [old, key] = entry_at(queue, 0);
    queue.insert(suspect_about("a"), 21, false);  // replaced: a new id in a reused slot
    queue.count_transmission(old);
    queue.count_transmission({12345, 0});
    EXPECT_EQ((*queue.begin()).first, (Key{0, 1}));

    queue.retire(0);
    EXPECT_TRUE(queue.empty());
    queue.count_transmission(old);  // the chunks are gone
    EXPECT_EQ(queue.begin(), queue.end());
}

TEST(BroadcastQueueModelTest, RetireTakesOnlyEntriesAtTheLimit) {
    BroadcastQueue queue(testing::name_hasher());
    queue.insert(suspect_about("a"), 20, false);
    for (int i = 0; i < 3; ++i) queue.count_transmission(entry_at(queue, 0).first);
    EXPECT_EQ((*queue.begin()).first.first, 3u);
    queue.retire(UINT32_MAX);
    EXPECT_EQ(queue.size(), 1u);
    queue.retire(3);
    EXPECT_TRUE(queue.empty());
}

TEST(BroadcastQueueModelTest, MovedFromQueueIsEmptyAndUsable) {
    BroadcastQueue from(testing::name_hasher());
    from.insert(suspect_about("a"), 20, false);
    BroadcastQueue to(std::move(from));
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(from.begin(), from.end());
    from.insert(suspect_about("b"), 20, false);
    EXPECT_EQ(from.size(), 1u);
    EXPECT_TRUE(from.contains(bytes_of("b")));

    to = std::move(from);
    EXPECT_TRUE(from.empty());
    EXPECT_TRUE(to.contains(bytes_of("b")));
    EXPECT_FALSE(to.contains(bytes_of("a")));
}

}  // namespace
}  // namespace corvane::core
