// Running an operation on the runtime and waiting for it from a plain
// thread: its value, its time limit, the caller giving up, and a failure
// inside it each end the wait in their own way, and the operation has
// always been told to stop when the wait ends early.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/api.hpp"
#include "net/notify.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using core::Duration;
using testing::block_on;
using testing::eventually;

// Marks its flag when the operation's frame unwinds, however it ends.
struct Unwound {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Unwound() { flag->store(true); }
};

// Waits on a timer for `wait`, then yields `value`.
asio::awaitable<int> after(std::chrono::steady_clock::duration wait, int value,
                           std::shared_ptr<std::atomic<bool>> unwound) {
    Unwound mark{std::move(unwound)};
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> at_once(int value) { co_return value; }

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<int> throws() {
    throw std::runtime_error("broken inside");
    co_return 0;
}

class RunBlocking : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }
    Runtime runtime_{2};
};

TEST_F(RunBlocking, DoneWithTheValue) {
    auto r = run_blocking(runtime_.executor(), at_once(42));
    EXPECT_EQ(r.status, RunStatus::Done);
    ASSERT_TRUE(r.value);
    EXPECT_EQ(*r.value, 42);

    auto unit = run_blocking(runtime_.executor(), nothing());
    EXPECT_EQ(unit.status, RunStatus::Done);

    // Within its limit, and with waiting steps shorter than the wait.
    auto waited = run_blocking(runtime_.executor(), after(50ms, 7, flag()), Duration::from_secs(20), {}, 5ms);
    EXPECT_EQ(waited.status, RunStatus::Done);
    EXPECT_EQ(waited.value, 7);
}

TEST_F(RunBlocking, TimedOutCancelsTheOperationBeforeReporting) {
    auto unwound = flag();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_blocking(runtime_.executor(), after(1h, 1, unwound), Duration::from_millis(50));
    EXPECT_EQ(r.status, RunStatus::TimedOut);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(unwound->load()) << "reported before the operation unwound";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// A zero limit still gives the operation its first run: one that can
// finish at once reports its own value; one that has to wait times out.
TEST_F(RunBlocking, ZeroLimitStillRunsTheOperationOnce) {
    auto now = run_blocking(runtime_.executor(), at_once(5), Duration{});
    EXPECT_EQ(now.status, RunStatus::Done);
    EXPECT_EQ(now.value, 5);

    auto later = run_blocking(runtime_.executor(), after(1h, 1, flag()), Duration{});
    EXPECT_EQ(later.status, RunStatus::TimedOut);
}

// A limit the clock cannot hold waits as long as the operation takes
// instead of wrapping round into the past.
TEST_F(RunBlocking, LimitBeyondTheClockSaturates) {
    const Duration huge{UINT64_MAX, 999'999'999};
    auto r = run_blocking(runtime_.executor(), after(50ms, 9, flag()), huge);
    EXPECT_EQ(r.status, RunStatus::Done);
    EXPECT_EQ(r.value, 9);

    const Duration past_the_clock = Duration::from_secs(400ull * 365 * 24 * 3600);
    auto r2 = run_blocking(runtime_.executor(), after(50ms, 10, flag()), past_the_clock);
    EXPECT_EQ(r2.status, RunStatus::Done);
    EXPECT_EQ(r2.value, 10);
}

// The cancel check is asked between steps; true ends the wait at once and
// the operation is cancelled behind it.
TEST_F(RunBlocking, CancelledByTheCheckBetweenSteps) {
    auto unwound = flag();
    int asked = 0;
    auto r = run_blocking(
        runtime_.executor(), after(1h, 1, unwound), std::nullopt, [&] { return ++asked == 3; }, 10ms);
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(eventually([&] { return unwound->load(); })) << "the operation ignored the cancellation";
}

TEST_F(RunBlocking, CheckAnsweringFalseKeepsWaiting) {
    int asked = 0;
    auto r = run_blocking(
        runtime_.executor(), after(100ms, 3, flag()), std::nullopt,
        [&] {
            ++asked;
            return false;
        },
        5ms);
    EXPECT_EQ(r.status, RunStatus::Done);
    EXPECT_EQ(r.value, 3);
    EXPECT_GE(asked, 2);
}

TEST_F(RunBlocking, FailedKeepsTheException) {
    auto r = run_blocking(runtime_.executor(), throws(), Duration::from_secs(20));
    ASSERT_EQ(r.status, RunStatus::Failed);
    EXPECT_FALSE(r.value);
    ASSERT_TRUE(r.failure);
    try {
        std::rethrow_exception(r.failure);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "broken inside");
    }
}

// A value that comes once the caller has given up is not destroyed: it goes
// to `left_behind`, whichever side learns of it. Both orders, made certain
// on a one-worker runtime: the end lands while the check runs (the caller
// hands the value back before returning), or after the wait was given up
// (an operation that finishes despite its cancellation; the runtime hands
// it back).
TEST_F(RunBlocking, AValueYieldedAsOrAfterTheCallerGivesUpGoesToLeftBehind) {
    Runtime one(1);
    for (const bool during_the_check : {true, false}) {
        SCOPED_TRACE(during_the_check);
        auto go = std::make_shared<Notify>();
        auto unwound = flag();
        auto handed = std::make_shared<std::atomic<int>>(0);
        auto op = [](std::shared_ptr<Notify> go, std::shared_ptr<std::atomic<bool>> unwound,
                     bool cancellable) -> asio::awaitable<int> {
            Unwound mark{std::move(unwound)};
            if (!cancellable)
                co_await asio::this_coro::reset_cancellation_state(
                    [](asio::cancellation_type) { return asio::cancellation_type::none; });
            co_await go->async_wait(asio::use_awaitable);
            co_return 11;
        }(go, unwound, during_the_check);
        auto r = run_blocking(
            one.executor(), std::move(op), std::nullopt,
            [&] {
                if (during_the_check) {
                    go->notify_one();
                    EXPECT_TRUE(eventually([&] { return unwound->load(); }));
                    // Queued behind the handler that ends the operation.
                    block_on(one.executor(), []() -> asio::awaitable<void> { co_return; }());
                }
                return true;
            },
            5ms, [handed](int& value) { handed->store(value); });
        EXPECT_EQ(r.status, RunStatus::Cancelled);
        if (during_the_check) {
            EXPECT_EQ(handed->load(), 11) << "handed back by the caller before it returned";
        } else {
            EXPECT_EQ(handed->load(), 0);
            go->notify_one();
            EXPECT_TRUE(eventually([&] { return handed->load() == 11; }));
        }
    }
}

// Many waits side by side on a one-worker runtime each get their own end.
TEST_F(RunBlocking, ManyCallersAtOnce) {
    Runtime one(1);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            auto r = run_blocking(one.executor(), after(std::chrono::milliseconds(5 * i), i, flag()),
                                  i % 2 ? std::optional(Duration::from_secs(20)) : std::nullopt);
            if (r.status == RunStatus::Done && r.value == i) ++done;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace corvane::net
