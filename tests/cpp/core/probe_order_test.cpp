// The probe round against a plain vector with a cursor: the same slots
// come out in the same order whatever mix of inserts, takes and new rounds
// led there, also where runs split around the head of the round.
#include "core/probe_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace corvane::core {
namespace {

class Model {
public:
    std::size_t remaining() const { return order_.size() - cursor_; }
    void insert(std::size_t ahead, std::uint32_t s) {
        order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(cursor_ + ahead), s);
    }
    std::uint32_t take() { return order_[cursor_++]; }
    void reset(const std::vector<std::uint32_t>& slots) {
        order_ = slots;
        cursor_ = 0;
    }

private:
    std::vector<std::uint32_t> order_;
    std::size_t cursor_ = 0;
};

std::vector<std::uint32_t> numbered(std::size_t n, std::uint32_t from) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<std::uint32_t>(i);
    return v;
}

struct Mix {
    const char* name;
    int insert_weight;  // out of 100; the rest are takes
    std::size_t round;  // size of each new round
    std::uint64_t seed;
};

class ProbeOrderMix : public ::testing::TestWithParam<Mix> {};

TEST_P(ProbeOrderMix, TakesWhatAVectorWouldGive) {
    const Mix& mix = GetParam();
    std::mt19937_64 rng(mix.seed);
    ProbeOrder order;
    Model model;
    std::uint32_t next_slot = 0;
    const auto new_round = [&] {
        const auto slots = numbered(mix.round, next_slot);
        next_slot += static_cast<std::uint32_t>(mix.round);
        order.reset(slots);
        model.reset(slots);
    };
    new_round();
    for (int step = 0; step < 40'000; ++step) {
        ASSERT_EQ(order.remaining(), model.remaining()) << "step " << step;
        ASSERT_EQ(order.empty(), model.remaining() == 0);
        if (model.remaining() == 0) {
            if (rng() % 4 == 0) {
                // Inserting into an empty round starts one.
                order.insert(0, next_slot);
                model.reset({next_slot++});
            } else {
                new_round();
            }
            continue;
        }
        if (static_cast<int>(rng() % 100) < mix.insert_weight) {
            // Often at the very front or back, where runs meet the head.
            const std::size_t room = model.remaining() + 1;
            const std::size_t pick = rng() % 8;
            const std::size_t ahead = pick == 0 ? 0 : pick == 1 ? room - 1 : rng() % room;
            order.insert(ahead, next_slot);
            model.insert(ahead, next_slot);
            ++next_slot;
        } else {
            ASSERT_EQ(order.take(), model.take()) << "step " << step;
        }
    }
    while (model.remaining() > 0) ASSERT_EQ(order.take(), model.take());
    EXPECT_TRUE(order.empty());
}

INSTANTIATE_TEST_SUITE_P(Mixes, ProbeOrderMix,
                         ::testing::Values(Mix{"MostlyInsertsSmallRounds", 70, 10, 1},
                                           Mix{"MostlyInsertsLargeRounds", 70, 3000, 2}, Mix{"Balanced", 50, 700, 3},
                                           Mix{"MostlyTakes", 30, 1500, 4}, Mix{"EmptyRounds", 50, 0, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeOrder, ManyInsertsRightBehindTheHeadKeepTheirOrder) {
    // Every insert lands in the head run, which splits over and over
    // while its front is used up.
    ProbeOrder order;
    Model model;
    order.reset(numbered(600, 0));
    model.reset(numbered(600, 0));
    for (std::uint32_t i = 0; i < 5'000; ++i) {
        if (i % 3 == 0) {
            ASSERT_EQ(order.take(), model.take());
        }
        order.insert(1, 10'000 + i);
        model.insert(1, 10'000 + i);
    }
    while (model.remaining() > 0) ASSERT_EQ(order.take(), model.take());
}

}  // namespace
}  // namespace corvane::core
