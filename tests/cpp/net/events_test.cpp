// Event subscriptions: bounded rings that tell a slow reader how much it
// lost, the close with its reason, and the registry that holds its
// subscriptions only weakly.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/events.hpp"
#include "net/runtime.hpp"
#include "net_test_support.hpp"

// Tells when one heap block is given back: the registry's weak reference
// keeps a subscription's block (object and counts share one allocation)
// until the entry is pruned, and nothing else shows that it was. Sized
// deletion is the path the standard allocator takes for that block.
// AddressSanitizer would flag the free() of memory from its operator new.
#if !defined(__SANITIZE_ADDRESS__)
#define CORVANE_TRACKS_FREES 1
namespace {
// Address of the subscription object being watched; nullptr while nothing is watched.
std::atomic<const void*> g_watched{nullptr};
// Set once the block holding the watched address is freed; tests reset it before each watch.
std::atomic<bool> g_watched_freed{false};
}  // namespace

void operator delete(void* p, std::size_t n) noexcept {
    const void* w = g_watched.load(std::memory_order_relaxed);
    // The watched object sits inside a larger block that also holds the shared counts. A block
    // counts as freed when the object's address falls within [p, p + n), not only when it equals
    // p.
    if (w && p <= w && w < static_cast<const char*>(p) + n) g_watched_freed.store(true);
    std::free(p);
}
// The unsized form also goes to std::free, so both forms give memory back the same way; only the
// sized form checks the watch.
void operator delete(void* p) noexcept { std::free(p); }
#endif

namespace corvane::net {
namespace {

using testing::block_on;
using testing::Ended;
using testing::spawn_into;

// Every member gets the same address, so only the name and state tell two members apart. Two calls
// with the same arguments give equal values.
MemberInfo member(const std::string& name, proto::MemberState state = proto::MemberState::Alive) {
    MemberInfo m;
    m.name.assign(name.begin(), name.end());
    m.address = proto::SocketAddress::v4({10, 0, 0, 1}, 7946);
    m.state = state;
    return m;
}

Event joined(const std::string& name) { return event::MemberJoined{member(name)}; }

// What try_next returned, in a form that compares: "joined a", "lost 2",
// "empty", "closed".
std::string show(const TryNext& t) {
    if (std::holds_alternative<TryNextEmpty>(t)) return "empty";
    if (std::holds_alternative<TryNextClosed>(t)) return "closed";
    const Event& e = std::get<Event>(t);
    if (const auto* lost = std::get_if<event::EventsLost>(&e)) return "lost " + std::to_string(lost->count);
    if (const auto* j = std::get_if<event::MemberJoined>(&e))
        return "joined " + std::string(j->member.name.begin(), j->member.name.end());
    return std::string(event_kind_name(e));
}

// The terminal "empty" or "closed" is kept in the result, which is why every expected sequence
// ends with one of them.
std::vector<std::string> drain(Subscription& s) {
    std::vector<std::string> out;
    for (;;) {
        out.push_back(show(s.try_next()));
        if (out.back() == "empty" || out.back() == "closed") return out;
    }
}

using Seq = std::vector<std::string>;

TEST(Events, KindNames) {
    const MemberInfo m = member("m");
    const std::pair<Event, const char*> cases[] = {
        {event::MemberJoined{m}, "MemberJoined"},
        {event::MemberSuspect{m}, "MemberSuspect"},
        {event::MemberRecovered{m}, "MemberRecovered"},
        {event::MemberDead{m}, "MemberDead"},
        {event::MemberLeft{m}, "MemberLeft"},
        {event::MemberUpdated{m, {1, 2}}, "MemberUpdated"},
        {event::NameConflict{m, proto::SocketAddress::v4({10, 0, 0, 2}, 1)}, "NameConflict"},
        {event::EventsLost{3}, "EventsLost"},
    };
    for (const auto& [e, name] : cases) EXPECT_EQ(event_kind_name(e), name);
}

TEST(Events, AFullRingDropsTheOldestAndReportsTheLossFirst) {
    // With room for one event, publishing a, b and c drops a and b. The ring keeps c, and a loss
    // of 2 is read before it.
    Subscribers registry(1);
    auto sub = registry.subscribe();
    registry.publish({joined("a"), joined("b"), joined("c")});
    EXPECT_EQ(drain(*sub), (Seq{"lost 2", "joined c", "empty"}));
    registry.publish({joined("d")});
    EXPECT_EQ(drain(*sub), (Seq{"joined d", "empty"})) << "the loss is reported once";
}

TEST(Events, AGivenBackEventIsReadFirstAlsoAfterTheCloseAndBeforeALoss) {
    Subscribers registry(1);
    auto sub = registry.subscribe();
    registry.publish({joined("a")});
    // a is taken out and held by the test, so the ring is empty when b and c arrive.
    TryTake taken = sub->try_take();
    ASSERT_TRUE(std::holds_alternative<Taken>(taken));
    registry.publish({joined("b"), joined("c")});
    sub->give_back(std::move(std::get<Taken>(taken)));
    registry.close_all(CloseReason::Normal);
    // Capacity 1 lets c push b out, which gives "lost 1". The returned a comes before that loss
    // and is still read after the close.
    EXPECT_EQ(drain(*sub), (Seq{"joined a", "lost 1", "joined c", "closed"}));
}

// Readers that gave up at nearly the same time give their events back in
// whatever order their callers happened to run.
TEST(Events, EventsGivenBackInAnyOrderComeOutInTheOrderTheyWerePublished) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}};
    for (const auto& order : orders) {
        Subscribers registry(8);
        auto sub = registry.subscribe();
        registry.publish({joined("a"), joined("b"), joined("c"), joined("d")});
        std::vector<Taken> taken;
        // a, b and c are taken, and d stays in the ring. The given-back events must be placed by
        // what each Taken carries, not by the order of the give_back calls.
        for (int i = 0; i < 3; ++i) taken.push_back(std::move(std::get<Taken>(sub->try_take())));
        for (int i : order) sub->give_back(std::move(taken[i]));
        EXPECT_EQ(drain(*sub), (Seq{"joined a", "joined b", "joined c", "joined d", "empty"}));
    }
}

TEST(Events, AGivenBackLossReportComesBeforeTheEventsThatFollowedIt) {
    Subscribers registry(1);
    auto sub = registry.subscribe();
    registry.publish({joined("a"), joined("b")});
    // With capacity 1, the first take yields the loss report for a, and the second yields b.
    Taken lost = std::move(std::get<Taken>(sub->try_take()));
    Taken b = std::move(std::get<Taken>(sub->try_take()));
    sub->give_back(std::move(b));
    sub->give_back(std::move(lost));
    EXPECT_EQ(drain(*sub), (Seq{"lost 1", "joined b", "empty"}));
}

TEST(Events, AGivenBackEventWakesAWaitingReader) {
    Subscribers registry(4);
    auto sub = registry.subscribe();
    asio::io_context io;
    std::optional<Event> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await sub->next(); }, asio::detached);
    // run_one runs the reader until it suspends inside next(), so give_back finds it already
    // waiting.
    io.run_one();  // the reader is waiting now
    sub->give_back(Taken{joined("x"), 0});
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(show(TryNext(std::move(*got))), "joined x");
}

// A subscription's listener hears of every event, given back or published,
// and of the close; when it hears of a batch, every other subscription
// holds that batch already, so a reader acting on it at once finds it
// everywhere.
TEST(Events, AListenerHearsOnceEverySubscriptionHasTheBatch) {
    struct Listener final : ReadyListener {
        Subscription* other = nullptr;
        std::vector<std::string> seen_elsewhere;
        int told = 0;
        void subscription_ready() noexcept override {
            ++told;
            // The listener reads from the other subscription at the moment it is told. Finding
            // "joined a" there shows that the batch reached every subscription before any listener
            // was told.
            if (other) seen_elsewhere.push_back(show(other->try_next()));
        }
    };
    Subscribers registry(4);
    auto first = registry.subscribe();
    auto second = registry.subscribe();
    auto listener = std::make_shared<Listener>();
    listener->other = second.get();
    first->listen(listener);
    registry.publish({joined("a")});
    EXPECT_EQ(listener->seen_elsewhere, (Seq{"joined a"}));
    listener->other = nullptr;
    first->give_back(Taken{joined("x"), 0});
    registry.close_all(CloseReason::Normal);
    // Three notifications: one for the publish, one for the give_back and one for the close.
    EXPECT_EQ(listener->told, 3);
}

TEST(Events, EachSubscriptionKeepsItsOwnCopyAndItsOwnLosses) {
    Subscribers registry(2);
    auto fast = registry.subscribe();
    auto slow = registry.subscribe();
    registry.publish({joined("a"), joined("b")});
    EXPECT_EQ(drain(*fast), (Seq{"joined a", "joined b", "empty"}));
    registry.publish({joined("c")});
    EXPECT_EQ(drain(*fast), (Seq{"joined c", "empty"}));
    // The slow reader's ring of two held a and b; c pushed a out, so only its own loss of 1 shows.
    // The fast reader saw no loss.
    EXPECT_EQ(drain(*slow), (Seq{"lost 1", "joined b", "joined c", "empty"}));
}

TEST(Events, DeliveredEventsAreWholeCopies) {
    Subscribers registry(4);
    auto sub = registry.subscribe();
    std::vector<Event> batch{event::MemberUpdated{member("u"), {9, 8, 7}},
                             event::NameConflict{member("n"), proto::SocketAddress::v4({10, 0, 0, 9}, 99)}};
    registry.publish(batch);
    // Clearing the published vector afterwards must leave the queued events whole, byte fields and
    // addresses included.
    batch.clear();
    auto first = sub->try_next();
    ASSERT_TRUE(std::holds_alternative<Event>(first));
    const auto* updated = std::get_if<event::MemberUpdated>(&std::get<Event>(first));
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->member, member("u"));
    EXPECT_EQ(updated->previous, (proto::Bytes{9, 8, 7}));
    auto second = sub->try_next();
    const auto* conflict = std::get_if<event::NameConflict>(&std::get<Event>(second));
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->other, proto::SocketAddress::v4({10, 0, 0, 9}, 99));
}

TEST(Events, ALateSubscriptionSeesOnlyLaterBatches) {
    Subscribers registry(8);
    auto early = registry.subscribe();
    registry.publish({joined("a")});
    auto late = registry.subscribe();
    registry.publish({joined("b")});
    EXPECT_EQ(drain(*early), (Seq{"joined a", "joined b", "empty"}));
    EXPECT_EQ(drain(*late), (Seq{"joined b", "empty"}));
}

TEST(Events, QueuedEventsOutliveTheCloseAndTheReasonIsKept) {
    for (const CloseReason reason : {CloseReason::Normal, CloseReason::InternalError}) {
        SCOPED_TRACE(static_cast<int>(reason));
        Subscribers registry(2);
        auto sub = registry.subscribe();
        registry.publish({joined("a"), joined("b"), joined("c")});
        registry.close_all(reason);
        // With capacity 2, a is lost; b and c are still read after the close, and "closed" comes
        // only after them.
        EXPECT_EQ(drain(*sub), (Seq{"lost 1", "joined b", "joined c", "closed"}));
        EXPECT_EQ(show(sub->try_next()), "closed") << "closed stays closed";
        EXPECT_EQ(sub->close_reason(), reason);

        registry.publish({joined("d")});
        // A publish after the close must not reach a closed subscription.
        EXPECT_EQ(show(sub->try_next()), "closed") << "nothing is delivered after the close";
    }
}

TEST(Events, ASubscriptionMadeAfterTheCloseIsBornClosedWithTheReason) {
    Subscribers registry(4);
    registry.close_all(CloseReason::InternalError);
    auto sub = registry.subscribe();
    EXPECT_EQ(show(sub->try_next()), "closed");
    EXPECT_EQ(sub->close_reason(), CloseReason::InternalError);
    registry.publish({joined("a")});
    EXPECT_EQ(show(sub->try_next()), "closed");
}

TEST(Events, NextReturnsQueuedEventsThenNothingOnceClosed) {
    asio::io_context io;
    Subscribers registry(4);
    auto sub = registry.subscribe();
    registry.publish({joined("a"), joined("b")});
    registry.close_all(CloseReason::Normal);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Ended<std::optional<Event>> got;
        spawn_into(io, sub->next(), got);
        io.restart();
        io.poll();
        // poll runs only what is ready, so a next() that suspended would leave got unfinished.
        ASSERT_TRUE(got.done) << "next() waited although it had something to return";
        // The third next() on the drained, closed subscription returns no event.
        seen.push_back(got.value ? show(TryNext(*got.value)) : "none");
    }
    EXPECT_EQ(seen, (Seq{"joined a", "joined b", "none"}));
    EXPECT_EQ(sub->close_reason(), CloseReason::Normal);
}

TEST(Events, AWaitingReaderWakesForABatchAndForTheClose) {
    asio::io_context io;
    Subscribers registry(4);
    auto sub = registry.subscribe();

    Ended<std::optional<Event>> first;
    spawn_into(io, sub->next(), first);
    io.poll();
    ASSERT_FALSE(first.done);
    // An empty batch must not end the wait.
    registry.publish({});
    io.restart();
    io.poll();
    EXPECT_FALSE(first.done) << "an empty batch must not end the wait";
    registry.publish({joined("a")});
    io.restart();
    io.poll();
    ASSERT_TRUE(first.done);
    EXPECT_EQ(show(TryNext(*first.value)), "joined a");

    Ended<std::optional<Event>> second;
    spawn_into(io, sub->next(), second);
    io.restart();
    io.poll();
    ASSERT_FALSE(second.done);
    registry.close_all(CloseReason::InternalError);
    io.restart();
    io.poll();
    ASSERT_TRUE(second.done);
    // The close ends a waiting next() with no event, and the reason is kept.
    EXPECT_EQ(second.value, std::nullopt);
    EXPECT_EQ(sub->close_reason(), CloseReason::InternalError);
}

TEST(Events, AnAbandonedWaitLosesNothing) {
    asio::io_context io;
    Subscribers registry(4);
    auto sub = registry.subscribe();
    asio::cancellation_signal cancel;
    Ended<std::optional<Event>> abandoned;
    spawn_into(io, sub->next(), abandoned, cancel);
    io.poll();
    // A terminal cancellation ends the first wait with an error.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(abandoned.done);
    EXPECT_TRUE(abandoned.error) << "the abandoned wait must end by the cancellation";

    registry.publish({joined("a")});
    Ended<std::optional<Event>> next;
    spawn_into(io, sub->next(), next);
    io.restart();
    io.poll();
    ASSERT_TRUE(next.done);
    // The event published after the cancelled wait must still be delivered to the next reader.
    EXPECT_EQ(show(TryNext(*next.value)), "joined a");
}

TEST(Events, WaitReadyTakesNothingAndWakesForEventsAndTheClose) {
    asio::io_context io;
    Subscribers registry(4);
    auto sub = registry.subscribe();
    Ended<bool> ready;
    auto wait = [](std::shared_ptr<Subscription> s) -> asio::awaitable<bool> {
        co_await s->wait_ready();
        co_return true;
    };
    spawn_into(io, wait(sub), ready);
    io.poll();
    ASSERT_FALSE(ready.done);
    registry.publish({joined("a")});
    io.restart();
    io.poll();
    ASSERT_TRUE(ready.done);
    // wait_ready only signals that something can be read; the event stays queued for the next
    // read.
    EXPECT_EQ(drain(*sub), (Seq{"joined a", "empty"})) << "readiness must leave the event queued";

    Ended<bool> closed;
    spawn_into(io, wait(sub), closed);
    io.restart();
    io.poll();
    ASSERT_FALSE(closed.done);
    registry.close_all(CloseReason::Normal);
    io.restart();
    io.poll();
    // The close also ends a pending wait_ready.
    EXPECT_TRUE(closed.done);
}

#if defined(CORVANE_TRACKS_FREES)
TEST(Events, ADroppedReaderIsPrunedByTheNextNonEmptyPublish) {
    Subscribers registry(4);
    auto keep = registry.subscribe();
    auto dropped = registry.subscribe();
    registry.publish({joined("a")});

    g_watched_freed.store(false);
    g_watched.store(dropped.get());
    // Dropping the last strong reference destroys the subscription, but the registry's weak entry
    // keeps the shared block allocated.
    dropped.reset();  // its events go with it; its weak entry stays
    EXPECT_FALSE(g_watched_freed.load()) << "the registry's weak reference should still hold the block";

    registry.publish({});
    // An empty publish must not free the block, while the next non-empty publish must.
    EXPECT_FALSE(g_watched_freed.load()) << "an empty batch takes no lock and prunes nothing";

    registry.publish({joined("b")});
    EXPECT_TRUE(g_watched_freed.load()) << "the entry of a dropped reader must go at the next batch";
    g_watched.store(nullptr);
    EXPECT_EQ(drain(*keep), (Seq{"joined a", "joined b", "empty"})) << "the other entries keep their place";
}

TEST(Events, OnAQuietNodeADroppedReaderIsPrunedByALaterSubscribe) {
    Subscribers registry(4);
    std::vector<std::shared_ptr<Subscription>> live;
    for (int i = 0; i < 20; ++i) live.push_back(registry.subscribe());
    auto dropped = registry.subscribe();
    // Subscribe-then-drop with no events in between, as a loop over
    // Node.events() on a quiet node does: no entry may pile up. A sweep
    // comes once the list has doubled, so each dropped reader goes within
    // about twice as many subscribes as there are live readers.
    const int bound = 2 * (static_cast<int>(live.size()) + 1) + 1;
    for (int round = 0; round < 100; ++round) {
        g_watched_freed.store(false);
        g_watched.store(dropped.get());
        dropped.reset();
        int subscribes = 0;
        while (!g_watched_freed.load() && subscribes <= bound) {
            dropped = registry.subscribe();
            ++subscribes;
            // The subscribe that frees the watched block is kept, so it becomes the reader dropped
            // in the next round.
            if (!g_watched_freed.load()) dropped.reset();
        }
        ASSERT_TRUE(g_watched_freed.load())
            << "round " << round << ": the dropped reader's entry outlived " << bound << " subscribes";
        // If the round ended without a live subscription in hand, one is made so the next round
        // has something to drop.
        if (!dropped) dropped = registry.subscribe();
    }
    auto keep = live.front();
    g_watched.store(nullptr);
    registry.publish({joined("a")});
    EXPECT_EQ(drain(*keep), (Seq{"joined a", "empty"})) << "a live entry is kept";
    // The newest entry must survive the sweeps.
    EXPECT_EQ(drain(*dropped), (Seq{"joined a", "empty"})) << "the newest entry is kept";
}

TEST(Events, CloseReleasesEveryEntry) {
    Subscribers registry(4);
    auto dropped = registry.subscribe();
    g_watched_freed.store(false);
    g_watched.store(dropped.get());
    dropped.reset();
    // close_all must give up even the weak entry of a reader already dropped, which frees its
    // block.
    registry.close_all(CloseReason::Normal);
    EXPECT_TRUE(g_watched_freed.load());
    g_watched.store(nullptr);
}
#endif

// Batches from the actor's thread, readers on runtime threads: every
// reader accounts for every event, read or reported lost.
TEST(Events, ConcurrentReadersAccountForEveryEvent) {
    constexpr int kReaders = 3;
    constexpr int kBatches = 400;
    Runtime rt(4);
    // Capacity 8 against 400 two-event batches, so a reader that falls behind sees losses. The sum
    // of events read and events reported lost must still come to 2 × 400.
    auto registry = std::make_shared<Subscribers>(8);
    std::vector<std::shared_ptr<Subscription>> subs;
    for (int i = 0; i < kReaders; ++i) subs.push_back(registry->subscribe());

    std::vector<std::future<std::optional<std::uint64_t>>> readers;
    for (auto& sub : subs) {
        readers.push_back(std::async(std::launch::async, [&rt, sub] {
            return block_on<std::uint64_t>(rt.executor(), [](auto sub) -> asio::awaitable<std::uint64_t> {
                std::uint64_t accounted = 0;
                // The loop ends when next() returns no event, which happens only after the close.
                while (auto e = co_await sub->next()) {
                    if (const auto* lost = std::get_if<event::EventsLost>(&*e))
                        accounted += lost->count;
                    else
                        ++accounted;
                }
                co_return accounted;
            }(sub));
        }));
    }
    std::thread actor([registry] {
        for (int b = 0; b < kBatches; ++b) {
            registry->publish({joined("x"), joined("y")});
            // Readers subscribing and letting go at the same time.
            auto passer_by = registry->subscribe();
        }
        registry->close_all(CloseReason::Normal);
    });
    actor.join();
    for (auto& r : readers) {
        // A reader that never returns within the time limit counts as a failure here, instead of
        // hanging the test.
        ASSERT_EQ(r.wait_for(2 * testing::kDeadline), std::future_status::ready);
        EXPECT_EQ(r.get(), std::optional<std::uint64_t>(2 * kBatches));
    }
}

}  // namespace
}  // namespace corvane::net
