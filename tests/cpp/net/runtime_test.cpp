// The runtime pieces every node task stands on: the wake-up, the command
// queue, the one-shot reply and the task handle. Single-threaded cases run
// on a context the test drives itself (poll() runs everything that is
// ready, so "still waiting" is a fact, not a guess); the cases about
// threads run on a Runtime.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/bind_executor.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/channel.hpp"
#include "net/notify.hpp"
#include "net/oneshot.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using testing::block_on;
using testing::Ended;
using testing::eventually;
using testing::kDeadline;
using testing::spawn_into;

// Records how many times a completion ran and the last error it got, so a test can tell a wait
// that never ended from one that ended with success or with operation_aborted.
struct Seen {
    int calls = 0;
    std::error_code ec;
};

// Binds the handler to io's executor, so it can only run when the test polls io; the lambda holds
// `seen` by reference, so the Seen must outlive every poll that may run it.
auto on(asio::io_context& io, Seen& seen) {
    return asio::bind_executor(io, [&seen](std::error_code ec) {
        ++seen.calls;
        seen.ec = ec;
    });
}

// Same handler, plus the slot of `signal`: emitting on the signal asks the pending wait to cancel,
// so the signal must stay alive as long as the wait can still complete.
auto on(asio::io_context& io, Seen& seen, asio::cancellation_signal& signal) {
    return asio::bind_cancellation_slot(signal.slot(), on(io, seen));
}

// True only for a std::system_error carrying operation_aborted; a null pointer skips the rethrow
// and returns false, and any other exception type or error code also gives false.
bool ended_by_abort(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// ---------------------------------------------------------------- Notify

TEST(Notify, KeepsOneSignalForTheNextWaitAndCompletesOutsideTheCall) {
    // Two notify_one calls before any wait leave a single kept signal: the first wait consumes it
    // and the second stays pending until a further notify_one.
    asio::io_context io;
    Notify n;
    Seen first, second;
    n.notify_one();
    n.notify_one();  // still one signal: they do not add up
    n.async_wait(on(io, first));
    n.async_wait(on(io, second));
    EXPECT_EQ(first.calls, 0) << "the completion must be posted, not run inside async_wait";
    io.poll();
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.ec);
    EXPECT_EQ(second.calls, 0);

    n.notify_one();
    EXPECT_EQ(second.calls, 0) << "the completion must be posted, not run inside notify_one";
    // restart() comes before each further poll, because a poll that runs out of work leaves the
    // context stopped and a later poll would then run nothing.
    io.restart();
    io.poll();
    EXPECT_EQ(second.calls, 1);
}

// Which of the two waits is woken first is not checked, only that one signal ends exactly one wait
// and a second signal ends the other.
TEST(Notify, NotifyOneWakesOneWaiterPerSignal) {
    asio::io_context io;
    Notify n;
    Seen a, b;
    n.async_wait(on(io, a));
    n.async_wait(on(io, b));
    n.notify_one();
    io.poll();
    EXPECT_EQ(a.calls + b.calls, 1);
    n.notify_one();
    io.restart();
    io.poll();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
}

// Unlike notify_one, notify_all keeps no signal: `later` is registered after the call, so it stays
// pending even though the earlier waits both complete.
TEST(Notify, NotifyAllWakesTheWaitersOfTheMomentAndKeepsNothing) {
    asio::io_context io;
    Notify n;
    Seen a, b, later;
    n.async_wait(on(io, a));
    n.async_wait(on(io, b));
    n.notify_all();
    n.async_wait(on(io, later));
    io.poll();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(later.calls, 0);
}

// After open_forever every wait completes, both the one already pending and any made later; the
// extra notify_one is there to show it neither adds nor uses up anything.
TEST(Notify, OpenForeverWakesEveryWaiterAndEveryLaterWait) {
    asio::io_context io;
    Notify n;
    Seen before;
    n.async_wait(on(io, before));
    n.open_forever();
    std::vector<Seen> after(3);
    for (auto& s : after) n.async_wait(on(io, s));
    n.notify_one();  // changes nothing once open
    Seen last;
    n.async_wait(on(io, last));
    io.poll();
    EXPECT_EQ(before.calls, 1);
    for (const auto& s : after) EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(last.calls, 1);
}

// The cancelled wait completes once with operation_aborted and is taken out of the list, so the
// next notify_one goes to `other` instead of being spent on a dead wait.
TEST(Notify, CancelledWaitEndsAbortedAndLeavesTheSignalToTheOthers) {
    asio::io_context io;
    Notify n;
    asio::cancellation_signal cancel;
    Seen cancelled, other;
    n.async_wait(on(io, cancelled, cancel));
    n.async_wait(on(io, other));
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);

    n.notify_one();
    io.restart();
    io.poll();
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(other.calls, 1) << "the signal went to a wait that had been cancelled";
}

// Once notify_one has picked this wait, a cancellation that arrives before the posted completion
// runs does not turn it into an abort: the handler still runs once with success.
TEST(Notify, CancellationAfterTheWakeUpChangesNothing) {
    asio::io_context io;
    Notify n;
    asio::cancellation_signal cancel;
    Seen seen;
    n.async_wait(on(io, seen, cancel));
    n.notify_one();  // the completion is posted, not yet run
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.ec);
}

// Destroying the Notify completes its pending wait with operation_aborted; the later emit then
// targets a slot whose wait has already ended, and the handler still runs only once.
TEST(Notify, DestroyedWhileWaitedOnEndsTheWaitAborted) {
    asio::io_context io;
    auto n = std::make_unique<Notify>();
    asio::cancellation_signal cancel;
    Seen seen;
    n->async_wait(on(io, seen, cancel));
    n.reset();
    cancel.emit(asio::cancellation_type::terminal);  // must not reach the freed wake-up
    io.poll();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ec, asio::error::operation_aborted);
}

// One wake-up can be waited on from two contexts: the end of one drops the
// waits that would have completed there, and only those.
TEST(Notify, TheEndOfOneContextLeavesTheWaitsOfAnother) {
    // The handler bound to `ends` captures `held`, so the weak_ptr expiring once that inner
    // context is destroyed proves the handler was freed along with its context.
    asio::io_context stays;
    Notify n;
    Seen kept;
    std::weak_ptr<int> dropped;
    {
        asio::io_context ends;
        auto held = std::make_shared<int>(0);
        dropped = held;
        n.async_wait(asio::bind_executor(ends, [held](std::error_code) {}));
        n.async_wait(on(stays, kept));
    }
    EXPECT_TRUE(dropped.expired()) << "the wait of the context that ended outlived it";
    n.notify_all();
    stays.poll();
    EXPECT_EQ(kept.calls, 1) << "the end of one context dropped the wait of another";
    EXPECT_FALSE(kept.ec);
}

// Passes every submission on to its context after holding it a moment, as
// a thread outside the runtime (a host lookup) can be slow to finish a post.
struct LingeringExecutor {
    // The context every held submission is finally posted to; comparing two of these executors
    // compares only this member.
    asio::io_context::executor_type inner;
    std::shared_ptr<std::atomic<int>> stage;  // 1 while held, 2 once passed on

    // Reports the inner io_context as its context, so the wait is tied to the very context the
    // test destroys.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
    // Returns itself unchanged: execute never runs f inline, it always posts, so it already meets
    // the never-blocking requirement.
    LingeringExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
        stage->store(1);
        // The 200 ms hold opens a window in which the test thread destroys the context while this
        // thread is still between taking the completion and posting it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        asio::post(inner, std::forward<F>(f));
        stage->store(2);
    }
    friend bool operator==(const LingeringExecutor& a, const LingeringExecutor& b) noexcept {
        return a.inner == b.inner;
    }
    friend bool operator!=(const LingeringExecutor& a, const LingeringExecutor& b) noexcept { return !(a == b); }
};

// A completion another thread took off the list posts to its context and
// then lets go of its executor: the context's end waits for both, or that
// thread would touch a destroyed context.
TEST(Notify, AContextEndsOnlyAfterACompletionAnotherThreadTookHasPosted) {
    // The context sits in a unique_ptr so the test can destroy it at a chosen moment, while the
    // outside thread is inside LingeringExecutor::execute.
    auto io = std::make_unique<asio::io_context>();
    Notify n;
    auto stage = std::make_shared<std::atomic<int>>(0);
    n.async_wait(asio::bind_executor(LingeringExecutor{io->get_executor(), stage}, [](std::error_code) {}));
    // notify_one runs on another thread, so the executor's 200 ms hold happens off the test thread
    // while the test tears the context down.
    std::thread outside([&] { n.notify_one(); });
    // If the outside thread never reaches the hold within the wait, `held` is false and the stage
    // check is skipped rather than reading a state the race never produced.
    const bool held = eventually([&] { return stage->load() >= 1; });
    EXPECT_TRUE(held);
    io.reset();
    if (held) {
        EXPECT_EQ(stage->load(), 2) << "the context ended while another thread was still posting to it";
    }
    outside.join();
}

// The pattern every queue here relies on: look, then wait; a signal sent
// between the two is kept, so no producer's signal is lost.
TEST(Notify, NoSignalIsLostBetweenThreads) {
    // Four producers each notify 2000 times on a four-worker runtime, so notifies land at any
    // point of the consumer's loop, including between its look and its wait.
    Runtime rt(4);
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto n = std::make_shared<Notify>();
    auto produced = std::make_shared<std::atomic<int>>(0);
    for (int p = 0; p < kProducers; ++p) {
        asio::post(rt.executor(), [n, produced] {
            for (int i = 0; i < kEach; ++i) {
                produced->fetch_add(1);
                n->notify_one();
            }
        });
    }
    auto consumed = block_on<int>(rt.executor(), [](auto n, auto produced) -> asio::awaitable<int> {
        int seen = 0;
        while (seen < kProducers * kEach) {
            // The count is read before waiting: if it moved, the loop looks again without waiting;
            // a notify landing after this read is kept as the single signal, so the following wait
            // returns and the count is read once more.
            const int now = produced->load();
            if (now > seen) {
                seen = now;
                continue;
            }
            co_await n->async_wait(asio::use_awaitable);
        }
        co_return seen;
    }(n, produced));
    ASSERT_TRUE(consumed.has_value());
    EXPECT_EQ(*consumed, kProducers * kEach);
}

// --------------------------------------------------------------- Channel

TEST(Channel, DeliversInOrderAndLeavesARefusedItemWithTheCaller) {
    // Capacity 2: the third try_send is refused, and since it takes its argument by reference a
    // refused item stays in the caller's variable, still "c"; items come out in send order.
    Channel<std::string> ch(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_TRUE(ch.try_send(a));
    EXPECT_TRUE(ch.try_send(b));
    EXPECT_FALSE(ch.try_send(c));
    EXPECT_EQ(c, "c");
    EXPECT_EQ(ch.try_receive(), "a");
    EXPECT_TRUE(ch.try_send(c));
    EXPECT_EQ(ch.try_receive(), "b");
    EXPECT_EQ(ch.try_receive(), "c");
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

// A default-built channel takes all 1000 items without refusing, and hands them back in send
// order.
TEST(Channel, WithoutCapacityNeverRefuses) {
    Channel<int> ch;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.try_send(i));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.try_receive(), i);
}

// The channel is full with capacity 1, so send(2) stays suspended until try_receive frees a slot;
// an empty result from send means the item was queued, a value means it came back.
TEST(Channel, SendWaitsForRoomAndKeepsTheOrder) {
    asio::io_context io;
    Channel<int> ch(1);
    int first = 1;
    ASSERT_TRUE(ch.try_send(first));
    Ended<std::optional<int>> sent;
    spawn_into(io, ch.send(2), sent);
    io.poll();
    EXPECT_FALSE(sent.done) << "a full channel must make the sender wait";

    EXPECT_EQ(ch.try_receive(), 1);
    io.restart();
    io.poll();
    ASSERT_TRUE(sent.done);
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.value, std::nullopt) << "a sent item is not handed back";
    EXPECT_EQ(ch.try_receive(), 2);
}

// The try_send happened before anyone waited; readable() keeps that signal, so a wait started
// afterwards completes at the first poll.
TEST(Channel, ReadableKeepsTheSignalOfASendNobodyWaitedFor) {
    asio::io_context io;
    Channel<int> ch(4);
    int v = 7;
    ASSERT_TRUE(ch.try_send(v));
    Seen seen;
    ch.readable().async_wait(on(io, seen));
    io.poll();
    EXPECT_EQ(seen.calls, 1);
}

// One buffered item and one sender waiting for room; close() must destroy the first at once and
// wake the second with its item handed back.
TEST(Channel, ReceiverCloseDestroysBufferedItemsAndFailsEverySender) {
    asio::io_context io;
    Channel<std::shared_ptr<int>> ch(1);
    auto buffered = std::make_shared<int>(1);
    std::weak_ptr<int> buffered_seen = buffered;
    ASSERT_TRUE(ch.try_send(buffered));
    // Dropping the test's copy leaves the channel's buffer as the only owner, so the weak_ptr
    // expiring proves close() destroyed the buffered item.
    buffered.reset();

    auto waiting = std::make_shared<int>(2);
    Ended<std::optional<std::shared_ptr<int>>> blocked;
    spawn_into(io, ch.send(waiting), blocked);
    io.poll();
    ASSERT_FALSE(blocked.done);

    ch.close();
    EXPECT_TRUE(buffered_seen.expired()) << "close() must destroy what is buffered at once";
    EXPECT_TRUE(ch.is_closed());
    io.restart();
    io.poll();
    ASSERT_TRUE(blocked.done) << "a sender waiting for room must wake when the receiver closes";
    ASSERT_TRUE(blocked.value.has_value()) << "the refused item comes back to its sender";
    EXPECT_EQ(*blocked.value, waiting);

    // After close, both try_send and send refuse: the pointer stays with the caller, send
    // completes at once with the item, and nothing can be received.
    auto late = std::make_shared<int>(3);
    EXPECT_FALSE(ch.try_send(late));
    EXPECT_NE(late, nullptr) << "a refused item stays with the caller";
    Ended<std::optional<std::shared_ptr<int>>> after;
    spawn_into(io, ch.send(late), after);
    io.restart();
    io.poll();
    ASSERT_TRUE(after.done);
    EXPECT_TRUE(after.value.has_value());
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

// close_senders is not close: is_closed stays false, and senders_gone turns true only once the
// last buffered item has been taken.
TEST(Channel, SendersGoneOnceTheirLastItemIsTaken) {
    asio::io_context io;
    Channel<int> ch(4);
    int v = 1;
    ASSERT_TRUE(ch.try_send(v));
    (void)ch.try_receive();  // leave no kept signal behind
    Seen waiter;
    ch.readable().async_wait(on(io, waiter));
    int w = 2;
    ASSERT_TRUE(ch.try_send(w));
    io.poll();
    ASSERT_EQ(waiter.calls, 1);

    ch.close_senders();
    EXPECT_FALSE(ch.senders_gone()) << "an item is still buffered";
    EXPECT_FALSE(ch.is_closed());
    EXPECT_EQ(ch.try_receive(), 2);
    EXPECT_TRUE(ch.senders_gone());
}

// close_senders must complete a readable wait that is already pending, or a receiver parked there
// would never learn the channel has ended.
TEST(Channel, CloseSendersWakesAReceiverWaitingOnReadable) {
    asio::io_context io;
    Channel<int> ch(4);
    Seen waiter;
    ch.readable().async_wait(on(io, waiter));
    ch.close_senders();
    io.poll();
    EXPECT_EQ(waiter.calls, 1);
}

// The receiver's loop looks (empty, senders still there), then waits. When
// the last sender goes between the two, the wait must still end, or the
// receiver sleeps for ever.
TEST(Channel, CloseSendersBetweenTheLookAndTheWaitIsNotMissed) {
    // The empty look and the close happen before the wait is made, so this only passes if
    // close_senders leaves a signal that readable() keeps for the next wait.
    asio::io_context io;
    Channel<int> ch(4);
    ASSERT_EQ(ch.try_receive(), std::nullopt);
    ASSERT_FALSE(ch.senders_gone());
    ch.close_senders();  // from another thread, in the real node
    Seen waiter;
    ch.readable().async_wait(on(io, waiter));
    io.poll();
    EXPECT_EQ(waiter.calls, 1) << "the receiver never learns that its senders are gone";
}

// The channel is full, so the send waits; cancelling it must end it with operation_aborted and
// must not queue 2, leaving only the item that was already there.
TEST(Channel, CancelledSendQueuesNothing) {
    asio::io_context io;
    Channel<int> ch(1);
    int first = 1;
    ASSERT_TRUE(ch.try_send(first));
    asio::cancellation_signal cancel;
    Ended<std::optional<int>> blocked;
    spawn_into(io, ch.send(2), blocked, cancel);
    io.poll();
    ASSERT_FALSE(blocked.done);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(blocked.done);
    EXPECT_TRUE(ended_by_abort(blocked.error));
    EXPECT_EQ(ch.try_receive(), 1);
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

// Each producer runs on its own strand and sends pairs of (producer, index) into a channel of
// capacity 8, so senders keep blocking and interleave across threads.
TEST(Channel, ManyProducersOneConsumerKeepEachProducersOrder) {
    Runtime rt(4);
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    auto ch = std::make_shared<Channel<std::pair<int, int>>>(8);
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](auto ch, int p) -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) (void)co_await ch->send({p, i});
            }(ch, p),
            asio::detached);
    }
    auto next = block_on<std::vector<int>>(rt.executor(), [](auto ch) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        int total = 0;
        while (total < kProducers * kEach) {
            while (auto item = ch->try_receive()) {
                // Each producer's indices must arrive as 0, 1, 2, and so on; any gap or swap
                // throws, ending the consumer with an error instead of a count.
                if (item->second != next[item->first]) throw std::logic_error("out of order");
                ++next[item->first];
                ++total;
            }
            // Waits only while items are still due; waiting after the last item has been taken
            // would never end, since no send is left to signal.
            if (total < kProducers * kEach) co_await ch->readable().async_wait(asio::use_awaitable);
        }
        co_return next;
    }(ch));
    ASSERT_TRUE(next.has_value());
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ((*next)[p], kEach);
}

// close() from the receiver's thread while senders on other threads are
// between "full" and their wait: none of them may be left waiting.
TEST(Channel, CloseNeverStrandsASenderOnAnotherThread) {
    // Each of 2000 rounds pre-fills a channel of capacity 1, so all four sends must wait, and
    // closes it while some senders have started and some may still be on their way in.
    Runtime rt(4);
    constexpr int kRounds = 2000;
    constexpr int kSenders = 4;
    for (int round = 0; round < kRounds; ++round) {
        auto ch = std::make_shared<Channel<int>>(1);
        int filler = 0;
        ASSERT_TRUE(ch->try_send(filler));
        auto started = std::make_shared<std::atomic<int>>(0);
        auto left = std::make_shared<std::atomic<int>>(kSenders);
        auto all_back = std::make_shared<std::promise<void>>();
        auto back = all_back->get_future();
        for (int s = 0; s < kSenders; ++s) {
            asio::co_spawn(
                asio::make_strand(rt.executor()),
                [](auto ch, auto started, int s) -> asio::awaitable<std::optional<int>> {
                    started->fetch_add(1);
                    co_return co_await ch->send(s);
                }(ch, started, s),
                [left, all_back](std::exception_ptr, std::optional<int>) {
                    // fetch_sub returns the value before the decrement, so a result of 1 picks out
                    // the last sender to finish, and the promise is set exactly once per round.
                    if (left->fetch_sub(1) == 1) all_back->set_value();
                });
        }
        // Close while the senders are on their way into the wait.
        while (started->load() < kSenders / 2) std::this_thread::yield();
        ch->close();
        ASSERT_EQ(back.wait_for(kDeadline), std::future_status::ready)
            << "round " << round << ": " << left->load() << " sender(s) still wait on a closed channel";
    }
}

// --------------------------------------------------------------- Oneshot

TEST(Oneshot, AnswerReachesAWaitingReceiver) {
    // try_receive returns nullopt while nothing has been answered; a pending receive completes
    // with the value only after send, which returns true because the receiver still exists.
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.try_receive(), std::nullopt) << "nothing answered yet";
    Ended<std::optional<int>> got;
    spawn_into(io, rx.receive(), got);
    io.poll();
    ASSERT_FALSE(got.done);
    EXPECT_TRUE(tx.send(42));
    io.restart();
    io.poll();
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.value, 42);
}

// Holding the sender in an optional lets reset() drop it unanswered; either order must end the
// receive without error and with nullopt.
TEST(Oneshot, SenderDroppedUnansweredReadsAsNothing) {
    for (const bool receiver_waits_first : {false, true}) {
        SCOPED_TRACE(receiver_waits_first ? "receiver waits first" : "sender dropped first");
        asio::io_context io;
        auto pair = make_oneshot<int>();
        auto rx = std::move(pair.second);
        std::optional<OneshotSender<int>> tx(std::move(pair.first));
        Ended<std::optional<int>> got;
        if (receiver_waits_first) {
            spawn_into(io, rx.receive(), got);
            io.poll();
            ASSERT_FALSE(got.done);
        }
        tx.reset();
        if (!receiver_waits_first) spawn_into(io, rx.receive(), got);
        io.restart();
        io.poll();
        ASSERT_TRUE(got.done);
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.value, std::nullopt);
    }
}

// Moving the receiver into a scope that ends destroys it, so send has nobody to answer and returns
// false.
TEST(Oneshot, SendTellsWhetherTheReceiverIsStillThere) {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

// wait_ready completes once an answer exists but does not take it: the later receive still gets
// "answer". The coroutine holds rx by reference, so rx must outlive it.
TEST(Oneshot, WaitReadyTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    Ended<bool> ready;
    spawn_into(
        io,
        [](OneshotReceiver<std::string>& rx) -> asio::awaitable<bool> {
            co_await rx.wait_ready();
            co_return true;
        }(rx),
        ready);
    io.poll();
    ASSERT_FALSE(ready.done);
    tx.send("answer");
    io.restart();
    io.poll();
    ASSERT_TRUE(ready.done);
    Ended<std::optional<std::string>> got;
    spawn_into(io, rx.receive(), got);
    io.restart();
    io.poll();
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.value, "answer");
}

// Move-assigning over tx_a drops the first reply unanswered: rx_a's try_receive holds an outer
// value (finished) with an empty inner one, and tx_a now answers rx_b.
TEST(Oneshot, AssigningOverAnUnusedSenderEndsItsReply) {
    auto [tx_a, rx_a] = make_oneshot<int>();
    auto [tx_b, rx_b] = make_oneshot<int>();
    tx_a = std::move(tx_b);
    auto a = rx_a.try_receive();
    ASSERT_TRUE(a.has_value()) << "the overwritten sender never finished";
    EXPECT_EQ(*a, std::nullopt);
    EXPECT_TRUE(tx_a.send(5));
    EXPECT_EQ(rx_b.try_receive(), std::optional<std::optional<int>>(5));
}

// Cancelling a pending receive ends it with operation_aborted, thrown as an exception rather than
// returned as nullopt.
TEST(Oneshot, CancelledReceiveEndsAborted) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    asio::cancellation_signal cancel;
    Ended<std::optional<int>> got;
    spawn_into(io, rx.receive(), got, cancel);
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(got.done);
    EXPECT_TRUE(ended_by_abort(got.error));
}

// ------------------------------------------------------------ TaskHandle

asio::awaitable<TaskOutcome> join_of(TaskHandle t) { co_return co_await t.join(); }

// An outcome of Aborted needs an abort() call; a body that throws operation_aborted by itself,
// without one, counts as Panicked like any other throw.
TEST(TaskHandle, OutcomeTellsCompletionFromPanic) {
    struct Case {
        const char* name;
        // A plain function pointer works because the lambdas capture nothing; each call creates a
        // fresh awaitable for one spawn.
        asio::awaitable<void> (*body)();
        TaskOutcome expected;
    };
    const Case cases[] = {
        {"returns", []() -> asio::awaitable<void> { co_return; }, TaskOutcome::Completed},
        {"throws",
         []() -> asio::awaitable<void> {
             throw std::runtime_error("boom");
             co_return;
         },
         TaskOutcome::Panicked},
        // Only an abort makes an ended-by-abort error an abort.
        {"throws operation_aborted unasked",
         []() -> asio::awaitable<void> {
             throw std::system_error(asio::error::operation_aborted);
             co_return;
         },
         TaskOutcome::Panicked},
    };
    Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHandle t = spawn(rt.executor(), c.body());
        ASSERT_TRUE(t);
        auto outcome = block_on(rt.executor(), join_of(t));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.expected);
        EXPECT_TRUE(t.finished());
        EXPECT_EQ(t.outcome(), c.expected);
    }
}

// Every wait of the runtime pieces must let an abort through; a task
// parked in one that ignores it could never be stopped.
TEST(TaskHandle, AbortReachesATaskParkedInAnyWait) {
    // Each wait object is kept in a shared_ptr that the task also holds, so it stays alive while
    // the aborted task unwinds out of its wait.
    struct Parking {
        std::shared_ptr<Notify> notify = std::make_shared<Notify>();
        std::shared_ptr<Channel<int>> full = std::make_shared<Channel<int>>(1);
        std::shared_ptr<Channel<int>> empty = std::make_shared<Channel<int>>(1);
        std::pair<OneshotSender<int>, OneshotReceiver<int>> reply = make_oneshot<int>();
    };
    using Park = asio::awaitable<void> (*)(std::shared_ptr<Parking>);
    const std::pair<const char*, Park> cases[] = {
        {"wake-up",
         [](std::shared_ptr<Parking> p) -> asio::awaitable<void> {
             co_await p->notify->async_wait(asio::use_awaitable);
         }},
        {"send on a full channel",
         [](std::shared_ptr<Parking> p) -> asio::awaitable<void> { (void)co_await p->full->send(2); }},
        {"readable of an empty channel",
         [](std::shared_ptr<Parking> p) -> asio::awaitable<void> {
             co_await p->empty->readable().async_wait(asio::use_awaitable);
         }},
        {"one-shot reply",
         [](std::shared_ptr<Parking> p) -> asio::awaitable<void> { (void)co_await p->reply.second.receive(); }},
        // What a leave or a connection task waits on: whichever of two
        // comes first. Aborted, both sides end by the abort.
        {"either of two waits",
         [](std::shared_ptr<Parking> p) -> asio::awaitable<void> {
             using namespace asio::experimental::awaitable_operators;
             asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
             co_await (p->notify->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
         }},
        {"timer",
         [](std::shared_ptr<Parking>) -> asio::awaitable<void> {
             asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
             co_await timer.async_wait(asio::use_awaitable);
         }},
        {"busy loop of yields",
         [](std::shared_ptr<Parking>) -> asio::awaitable<void> {
             // Each post is a suspension point with nothing pending, so an abort can only end this
             // loop at one of these yields.
             for (;;) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         }},
    };
    Runtime rt(2);
    for (const auto& [name, park] : cases) {
        SCOPED_TRACE(name);
        auto parking = std::make_shared<Parking>();
        int filler = 1;
        // Filling the channel of capacity 1 makes the "send on a full channel" case really wait.
        ASSERT_TRUE(parking->full->try_send(filler));
        // The task sets this promise when it first runs, so abort() is called on a task that is
        // already running rather than one still queued.
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        TaskHandle t = spawn(rt.executor(), [](auto park, auto parking, auto started) -> asio::awaitable<void> {
            started->set_value();
            co_await park(parking);
        }(park, parking, started));
        ASSERT_EQ(running.wait_for(kDeadline), std::future_status::ready);
        t.abort();
        auto outcome = block_on(rt.executor(), join_of(t));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, TaskOutcome::Aborted);
        // After the abort the full channel must hold only the filler: a send ended by abort must
        // not have queued its 2.
        EXPECT_EQ(parking->full->try_receive(), 1);
        EXPECT_EQ(parking->full->try_receive(), std::nullopt) << "an aborted send still delivered its item";
    }
}

TEST(TaskHandle, AbortBeforeTheFirstRunStillRunsTheBodysCleanUp) {
    // A task aborted before it ever ran starts all the same and is cancelled
    // at its first wait, so whatever it must release on the way out (an
    // actor closing its channels) is released.
    asio::io_context io;
    bool ran = false;
    bool cleaned_up = false;
    auto gate = std::make_shared<Notify>();
    TaskHandle t = spawn(io.get_executor(),
                         [](bool& ran, bool& cleaned_up, std::shared_ptr<Notify> gate) -> asio::awaitable<void> {
                             ran = true;
                             // Its destructor runs as the frame unwinds, so `cleaned_up` shows the
                             // body's clean-up ran even though the task was aborted.
                             struct CleanUp {
                                 bool& done;
                                 ~CleanUp() { done = true; }
                             } clean_up{cleaned_up};
                             co_await gate->async_wait(asio::use_awaitable);
                             ADD_FAILURE() << "the wait should have been cancelled";
                         }(ran, cleaned_up, gate));
    // Nothing has run yet, because io is only run afterwards, so finished() is still false right
    // after the abort.
    t.abort();
    EXPECT_FALSE(t.finished());
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(cleaned_up);
    ASSERT_TRUE(t.finished());
    EXPECT_EQ(t.outcome(), TaskOutcome::Aborted);
}

// The task has already completed, so the later abort neither changes the outcome nor makes a
// second join see anything but Completed.
TEST(TaskHandle, AbortAfterTheEndChangesNothing) {
    Runtime rt(2);
    TaskHandle t = spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
    ASSERT_EQ(block_on(rt.executor(), join_of(t)), TaskOutcome::Completed);
    t.abort();
    EXPECT_EQ(t.outcome(), TaskOutcome::Completed);
    EXPECT_EQ(block_on(rt.executor(), join_of(t)), TaskOutcome::Completed);
}

// Three threads join the same task through copies of the handle; one notify releases the task and
// every joiner must see Completed.
TEST(TaskHandle, SeveralJoinersAllSeeTheEnd) {
    Runtime rt(3);
    auto gate = std::make_shared<Notify>();
    TaskHandle t = spawn(rt.executor(), [](auto gate) -> asio::awaitable<void> {
        co_await gate->async_wait(asio::use_awaitable);
    }(gate));
    std::vector<std::future<TaskOutcome>> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.push_back(std::async(std::launch::async, [&rt, t] {
            // A join that yields nothing maps to Panicked, so it fails the Completed check instead
            // of blocking or being skipped.
            return block_on(rt.executor(), join_of(t)).value_or(TaskOutcome::Panicked);
        }));
    }
    gate->notify_one();
    for (auto& j : joiners) {
        ASSERT_EQ(j.wait_for(2 * kDeadline), std::future_status::ready);
        EXPECT_EQ(j.get(), TaskOutcome::Completed);
    }
}

// A default-built handle is false, already finished, and abort() on it does nothing.
TEST(TaskHandle, AnEmptyHandleIsFinishedAndIgnoresAbort) {
    TaskHandle t;
    EXPECT_FALSE(t);
    EXPECT_TRUE(t.finished());
    t.abort();
}

// The strand the task gets from current_strand must be the one it is running on right now.
TEST(TaskHandle, TaskRunsOnTheStrandItReports) {
    Runtime rt(4);
    auto on_strand = std::make_shared<std::promise<bool>>();
    auto answer = on_strand->get_future();
    TaskHandle t = spawn(rt.executor(), [](auto on_strand) -> asio::awaitable<void> {
        Strand s = co_await current_strand();
        on_strand->set_value(s.running_in_this_thread());
    }(on_strand));
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(block_on(rt.executor(), join_of(t)), TaskOutcome::Completed);
}

// ---------------------------------------------------------------- Runtime

TEST(Runtime, WorkersCarryTheRuntimeName) {
    // Asking for 0 threads gives 1, and every worker is named "corvane-io"; the 16-byte buffer
    // fits the Linux limit for thread names, terminator included.
    for (const std::size_t asked : {std::size_t{0}, std::size_t{3}}) {
        Runtime rt(asked);
        EXPECT_EQ(rt.threads(), asked == 0 ? 1u : asked);
        auto name = block_on<std::string>(rt.executor(), []() -> asio::awaitable<std::string> {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            co_return std::string(buf);
        }());
        EXPECT_EQ(name, "corvane-io");
    }
}

// A count no system could start is refused the way the system refuses a
// thread, before any thread or any memory for them is asked for.
TEST(Runtime, ACountBeyondAnyThreadListIsTheSystemsRefusal) {
    // Both 2 to the power 61 and the largest size_t must be refused with a system_error of
    // resource_unavailable_try_again; any other exception fails the test.
    for (const std::size_t asked : {std::size_t{1} << 61, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(asked);
        try {
            Runtime rt(asked);
            ADD_FAILURE() << "a runtime of " << asked << " threads was built";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the system's refusal: " << e.what();
        }
    }
}

// A wait on one of our wake-ups keeps its handler outside Asio, and the
// task's frame may own that very wake-up: the runtime's end must still free
// the task (and whatever it holds, sockets included), as it frees a task
// waiting on a timer.
TEST(Runtime, ItsEndFreesATaskWaitingOnAWakeUpTheTaskOwns) {
    using namespace asio::experimental::awaitable_operators;
    // Three waits on the channel the task owns: on readable alone, on readable raced against a
    // timer, and a send blocked on a full channel.
    enum class Wait { Alone, RacedWithATimer, ForRoom };
    for (const Wait wait : {Wait::Alone, Wait::RacedWithATimer, Wait::ForRoom}) {
        SCOPED_TRACE(static_cast<int>(wait));
        std::weak_ptr<void> held;
        {
            Runtime rt(2);
            auto started = std::make_shared<std::promise<void>>();
            auto running = started->get_future();
            auto owned = std::make_shared<Channel<int>>(1);
            int first = 1;
            if (wait == Wait::ForRoom) {
                ASSERT_TRUE(owned->try_send(first));
            }
            // `held` sees the channel before it moves into the task, so after the move the task's
            // frame is its only owner and expiry means that frame was freed.
            held = owned;
            (void)spawn(rt.executor(),
                        [](std::shared_ptr<Channel<int>> owned, auto started, Wait wait) -> asio::awaitable<void> {
                            // The timer is made in every case but used only when racing, so all
                            // cases open with the same suspension before `started` is set.
                            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                            started->set_value();
                            switch (wait) {
                                case Wait::Alone:
                                    co_await owned->readable().async_wait(asio::use_awaitable);
                                    break;
                                case Wait::RacedWithATimer:
                                    co_await (owned->readable().async_wait(asio::use_awaitable) ||
                                              timer.async_wait(asio::use_awaitable));
                                    break;
                                case Wait::ForRoom:
                                    (void)co_await owned->send(2);
                                    break;
                            }
                        }(std::move(owned), started, wait));
            // Waits until the task has run, so the runtime ends with the task parked in its wait,
            // not before the task started.
            ASSERT_EQ(running.wait_for(kDeadline), std::future_status::ready);
        }
        EXPECT_TRUE(held.expired()) << "the task outlived its runtime";
    }
}

TEST(Runtime, StopsWhileATaskStillWaits) {
    // The runtime lives inside std::async, so a destructor that hangs shows up as a timeout
    // instead of blocking the test thread; 2 * kDeadline leaves room for the inner wait of
    // kDeadline plus the teardown.
    auto stopped = std::async(std::launch::async, [] {
        Runtime rt(2);
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        (void)spawn(rt.executor(), [](auto started) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            started->set_value();
            co_await timer.async_wait(asio::use_awaitable);
        }(started));
        return running.wait_for(kDeadline) == std::future_status::ready;
    });
    ASSERT_EQ(stopped.wait_for(2 * kDeadline), std::future_status::ready) << "the runtime hangs on a waiting task";
    EXPECT_TRUE(stopped.get());
}

}  // namespace
}  // namespace corvane::net
