// The reader lock of an event subscription: one holder, waiters served in
// the order they came, and a waiter that gives up (deadline or
// cancellation), even one just handed its turn, never stalls the rest.

#include "py/events/reader_lock.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace corvane::py {
namespace {

using namespace std::chrono_literals;

// Reader records one lock attempt. done is set by the completion handler, got says whether a
// ticket came back, and error holds whatever the coroutine ended with. The ticket is kept so that
// the test decides when the turn is released, and cancel is bound to the coroutine's wait.
struct Reader {
    bool done = false;
    bool got = false;
    std::exception_ptr error;
    std::optional<ReaderLock::Ticket> ticket;
    asio::cancellation_signal cancel;
};

// A wait that ends at its deadline returns a ticket that converts to false. The ticket is moved
// into the Reader, so the turn is released only when the test resets it.
asio::awaitable<void> take(ReaderLock& lock, std::optional<net::Instant> deadline, Reader& r) {
    auto t = co_await lock.lock(deadline);
    r.got = static_cast<bool>(t);
    r.ticket.emplace(std::move(t));
}

// co_spawn only queues the coroutine, so nothing runs until settle or run_one_for drives io. The
// handler captures r by reference, so each Reader must outlive the work in io.
void start(asio::io_context& io, ReaderLock& lock, Reader& r, std::optional<net::Instant> deadline = std::nullopt) {
    asio::co_spawn(io, take(lock, deadline, r),
                   asio::bind_cancellation_slot(r.cancel.slot(), [&r](std::exception_ptr e) {
                       r.done = true;
                       r.error = e;
                   }));
}

// restart clears the stopped state that an earlier run left once it ran out of work. poll then
// runs only handlers that are ready and never blocks, so waiters without the turn stay pending.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// a takes the free lock at once. b and c queue behind it, and each release hands the turn to the
// oldest waiter alone.
TEST(ReaderLock, WaitersGetTheTurnInArrivalOrder) {
    asio::io_context io;
    ReaderLock lock;
    Reader a, b, c;
    start(io, lock, a);
    settle(io);
    ASSERT_TRUE(a.got);
    start(io, lock, b);
    start(io, lock, c);
    settle(io);
    EXPECT_FALSE(b.done);
    EXPECT_FALSE(c.done);

    // Resetting the ticket releases the turn, and b gets it on the next settle.
    a.ticket.reset();
    settle(io);
    EXPECT_TRUE(b.got);
    EXPECT_FALSE(c.done) << "only the first waiter gets the turn";
    b.ticket.reset();
    settle(io);
    EXPECT_TRUE(c.got);
    c.ticket.reset();
    // Once the last ticket is gone and no one waits, the lock reports that it is free.
    EXPECT_FALSE(lock.held());
}

// try_lock never jumps the queue. It fails while there is a holder, and it also fails while there
// is a waiter.
TEST(ReaderLock, TryLockIsRefusedWhileAnyoneHoldsOrWaits) {
    asio::io_context io;
    ReaderLock lock;
    std::optional<ReaderLock::Ticket> held(lock.try_lock());
    ASSERT_TRUE(*held);
    EXPECT_FALSE(lock.try_lock());
    Reader w;
    start(io, lock, w);
    settle(io);
    held.reset();
    // The release hands the turn to w straight away, before w has run, so the lock is already
    // taken when try_lock asks.
    EXPECT_FALSE(lock.try_lock()) << "the turn passed to the waiter, not to a late try";
    settle(io);
    ASSERT_TRUE(w.got);
    w.ticket.reset();
    EXPECT_TRUE(lock.try_lock());
}

// The deadline needs real time to pass, which poll would not wait for. So run_one_for drives io in
// steps of up to 100 ms, for at most 10 s.
TEST(ReaderLock, ADeadlineEndsTheWaitAndTheTurnIsSkipped) {
    asio::io_context io;
    ReaderLock lock;
    std::optional<ReaderLock::Ticket> held(lock.try_lock());
    Reader late, next;
    start(io, lock, late, std::chrono::steady_clock::now() + 20ms);
    start(io, lock, next);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!late.done && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    ASSERT_TRUE(late.done);
    EXPECT_FALSE(late.got);
    // Running out of time is not an error: the coroutine ends normally, with an empty ticket.
    EXPECT_FALSE(late.error);
    held.reset();
    settle(io);
    // The expired waiter has left the queue, so the release goes straight to next.
    EXPECT_TRUE(next.got) << "the expired waiter's place must not hold up the next";
}

// A deadline already in the past does not stop a waiter from taking a lock that is free.
TEST(ReaderLock, AnElapsedDeadlineStillTakesAFreeTurn) {
    asio::io_context io;
    ReaderLock lock;
    Reader r;
    start(io, lock, r, std::chrono::steady_clock::now() - 1s);
    settle(io);
    EXPECT_TRUE(r.got);
}

TEST(ReaderLock, ACancelledWaiterGivesUpItsPlace) {
    asio::io_context io;
    ReaderLock lock;
    std::optional<ReaderLock::Ticket> held(lock.try_lock());
    Reader gone, next;
    start(io, lock, gone);
    start(io, lock, next);
    settle(io);
    // A terminal cancellation ends gone's wait with an exception, which reaches the handler as
    // error.
    gone.cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    ASSERT_TRUE(gone.done);
    EXPECT_TRUE(gone.error);
    held.reset();
    settle(io);
    EXPECT_TRUE(next.got);
}

// The turn is handed to gone before gone runs, and the cancellation arrives afterwards. gone may
// end up with the ticket or pass the turn on, so the test accepts both cases and releases the
// ticket if gone got it.
TEST(ReaderLock, AWaiterCancelledRightAfterBeingHandedTheTurnPassesItOn) {
    asio::io_context io;
    ReaderLock lock;
    std::optional<ReaderLock::Ticket> held(lock.try_lock());
    Reader gone, next;
    start(io, lock, gone);
    start(io, lock, next);
    settle(io);
    held.reset();  // the turn is now gone's, before it has run
    gone.cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    ASSERT_TRUE(gone.done);
    if (gone.got) gone.ticket.reset();
    settle(io);
    EXPECT_TRUE(next.got);
}

}  // namespace
}  // namespace corvane::py
