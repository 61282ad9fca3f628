// The event stream behind an EventSub: the outcomes of a read, a time
// limit that covers the wait behind another reader as well, the turn that
// ends with the read's outcome, and the claim through which a caller who
// gives up puts the read's event back before any later read can take one.

#include "py/events/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "py/events/future.hpp"

namespace corvane::py {
namespace {

using namespace std::chrono_literals;

net::Event joined(const std::string& name) {
    core::MemberInfo m;
    m.name.assign(name.begin(), name.end());
    m.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
    return net::event::MemberJoined{m};
}

// "joined a"
std::string show(const net::Event& event) {
    const auto& e = std::get<net::event::MemberJoined>(event);
    return "joined " + std::string(e.member.name.begin(), e.member.name.end());
}

// A sink for reads whose outcome the test does not follow.
struct NoSink final : ReadSink {
    void served(const std::shared_ptr<EventClaim>&, StreamResult) noexcept override {}
};

struct Read {
    std::shared_ptr<EventClaim> claim;
    bool done = false;
    std::optional<StreamResult> result;
    std::exception_ptr error;
};

// "joined a", "closed", "timed out", "failed"; an event comes out of the
// read's claim.
std::string show(Read& r) {
    if (!r.result) return "no outcome";
    const StreamResult& result = *r.result;
    if (!result.ok()) return result.error().kind() == ApiError::Kind::Failed ? "failed" : "error";
    if (std::holds_alternative<StreamClosed>(result.value())) return "closed";
    if (std::holds_alternative<StreamTimedOut>(result.value())) return "timed out";
    if (std::holds_alternative<StreamUnwanted>(result.value())) return "unwanted";
    auto taken = r.claim->take();
    return taken ? show(taken->event) : "nothing in the claim";
}

asio::awaitable<void> read_into(std::optional<core::Duration> timeout, Read& r) {
    r.result.emplace(co_await EventStream::next(r.claim, timeout));
}

void start(asio::io_context& io, std::shared_ptr<EventStream> stream, std::optional<core::Duration> timeout, Read& r) {
    r.claim = std::make_shared<EventClaim>(std::move(stream));
    asio::co_spawn(io, read_into(timeout, r), [&r](std::exception_ptr e) {
        r.done = true;
        r.error = e;
    });
}

void run_until(asio::io_context& io, const bool& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_one_for(20ms);
    }
}

// What one read without a time limit gets, once it is done.
std::string read_once(asio::io_context& io, std::shared_ptr<EventStream> stream) {
    Read r;
    start(io, std::move(stream), std::nullopt, r);
    run_until(io, r.done);
    return show(r);
}

TEST(EventStream, QueuedEventsThenTheCloseReasonOnEveryLaterRead) {
    for (auto reason : {net::CloseReason::Normal, net::CloseReason::InternalError}) {
        asio::io_context io;
        net::Subscribers registry(8);
        auto stream = std::make_shared<EventStream>(registry.subscribe());
        registry.publish({joined("a"), joined("b")});
        registry.close_all(reason);
        const std::string end = reason == net::CloseReason::Normal ? "closed" : "failed";
        for (const std::string want : {"joined a", "joined b", end.c_str(), end.c_str()})
            EXPECT_EQ(read_once(io, stream), want);
    }
}

TEST(EventStream, TheTimeLimitCoversTheWaitBehindAnotherReader) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    Read holder, late;
    start(io, stream, std::nullopt, holder);  // waits for an event, holding the turn
    io.poll();
    ASSERT_FALSE(holder.done);
    const auto t0 = std::chrono::steady_clock::now();
    start(io, stream, core::Duration::from_millis(50), late);
    run_until(io, late.done);
    EXPECT_EQ(show(late), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(holder.done);

    registry.publish({joined("a")});
    run_until(io, holder.done);
    EXPECT_EQ(show(holder), "joined a");
}

TEST(EventStream, AZeroLimitStillTakesAReadyEvent) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("a")});
    Read r;
    start(io, stream, core::Duration{}, r);
    run_until(io, r.done);
    EXPECT_EQ(show(r), "joined a");
}

TEST(EventStream, TheTurnIsFreeOnceTheOutcomeIsKnownAndAGivenUpEventComesFirst) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("a"), joined("b"), joined("c")});
    Read first;
    start(io, stream, std::nullopt, first);
    run_until(io, first.done);
    ASSERT_TRUE(first.result && first.result->ok());

    // The outcome is still on its way to the caller (whose loop may be idle
    // or blocked): other readers go on meanwhile.
    auto other = stream->try_take();
    ASSERT_TRUE(other) << "the turn stayed with a read whose outcome was known";
    EXPECT_EQ(show(other->event), "joined b");

    // Both callers give up, in the other order: each event goes back to
    // its own place.
    stream->give_back(std::move(*other));
    first.claim->give_up();
    for (const std::string want : {"joined a", "joined b", "joined c"}) EXPECT_EQ(read_once(io, stream), want);
}

// The caller gives up while its read still waits and holds the turn: the
// turn passes at once, and the read, whenever it wakes, takes nothing, so
// the reader queued behind it gets the first event.
TEST(EventStream, AReadGivenUpWhileItWaitsLetsTheReaderBehindGoOnAndTakesNothing) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    Read abandoned, behind;
    start(io, stream, std::nullopt, abandoned);
    io.poll();
    start(io, stream, std::nullopt, behind);
    io.poll();
    ASSERT_FALSE(abandoned.done);
    abandoned.claim->give_up();
    registry.publish({joined("a"), joined("b")});
    run_until(io, behind.done);
    EXPECT_EQ(show(behind), "joined a");
    run_until(io, abandoned.done);
    EXPECT_EQ(show(abandoned), "unwanted");
    EXPECT_EQ(read_once(io, stream), "joined b");
}

// Reads nobody awaits any more (left on closed loops, say), made faster
// than events come, would each take the front event in turn and hand it
// back, crowding out every live reader; they take nothing instead.
TEST(EventStream, AReadGivenUpStepsAsideWithoutTakingAnything) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    Read orphan;
    start(io, stream, std::nullopt, orphan);  // waits, holding the turn
    io.poll();
    ASSERT_FALSE(orphan.done);
    orphan.claim->give_up();
    registry.publish({joined("a")});
    run_until(io, orphan.done);
    EXPECT_EQ(show(orphan), "unwanted");
    EXPECT_EQ(read_once(io, stream), "joined a");

    Read late;
    start(io, stream, std::nullopt, late);
    late.claim->give_up();  // before its first run
    registry.publish({joined("b")});
    run_until(io, late.done);
    EXPECT_EQ(show(late), "unwanted");
    EXPECT_EQ(read_once(io, stream), "joined b");
}

// Reads given up while they wait are only marked: the stream keeps none
// of them once it has doubled since it last swept, however many come, and
// a read behind them still gets the first event.
TEST(EventStream, ReadsGivenUpWhileTheyWaitAreSweptOut) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    Read live;
    start(io, stream, std::nullopt, live);  // in front of them all, so none is dropped off the front
    io.poll();
    ASSERT_FALSE(live.done);
    std::size_t most = 0;
    for (int i = 0; i < 10'000; ++i) {
        auto claim = std::make_shared<EventClaim>(stream);
        stream->wait(claim, std::make_shared<NoSink>());
        claim->give_up();
        most = std::max(most, stream->kept_reads());
    }
    EXPECT_LE(most, 64u) << "given-up reads pile up behind a live one";
    Read behind;
    start(io, stream, std::nullopt, behind);
    io.poll();
    registry.publish({joined("a"), joined("b")});
    run_until(io, live.done);
    run_until(io, behind.done);
    EXPECT_EQ(show(live), "joined a");
    EXPECT_EQ(show(behind), "joined b");
    EXPECT_EQ(stream->kept_reads(), 0u);
}

// A sink hands its reads on only once the stream has let go of what it
// served: by then nothing of the stream keeps a read alive, so a caller who
// lets go of the read gives its event back at once, wherever the thread
// that served it has got to.
TEST(EventStream, ASinkIsFlushedOnceTheStreamLetGoOfTheReadsItServed) {
    struct Watching final : ReadSink {
        std::weak_ptr<EventClaim> served_claim;
        long holders_at_flush = -1;
        void served(const std::shared_ptr<EventClaim>& claim, StreamResult) noexcept override { served_claim = claim; }
        void flush() noexcept override {
            if (auto claim = served_claim.lock()) holders_at_flush = claim.use_count() - 1;
        }
    };
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    auto claim = std::make_shared<EventClaim>(stream);
    auto sink = std::make_shared<Watching>();
    stream->wait(claim, sink);
    registry.publish({joined("a")});
    EXPECT_EQ(sink->holders_at_flush, 1) << "the stream still held the read it served as its sink handed it on";
    auto taken = claim->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(show(taken->event), "joined a");
}

// A read whose caller let go of its claim is gone from the stream: the
// next event goes to the read behind it.
TEST(EventStream, AReadWhoseClaimIsDroppedIsSkipped) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    auto dropped = std::make_shared<EventClaim>(stream);
    stream->wait(dropped, std::make_shared<NoSink>());
    dropped.reset();
    Read behind;
    start(io, stream, std::nullopt, behind);
    io.poll();
    registry.publish({joined("a")});
    run_until(io, behind.done);
    EXPECT_EQ(show(behind), "joined a");
}

// A claim whose event was handed over to its future, for each way the
// future's outcome may be read or not: the event goes back only when no
// code but the stopped awaiter's own wake-up read it.
struct Aftermath {
    const char* what;
    int other_reads;    // outcome reads by code other than the awaiter
    int awaiter_reads;  // the awaiting task's own wake-up
    enum class End { AwaitReturned, TaskStopped, Closed, Dropped } end;
    bool goes_back;
};

TEST(EventClaim, AHandedOverEventGoesBackOnlyWhenNoOtherCodeReadIt) {
    using End = Aftermath::End;
    const Aftermath cases[] = {
        {"its await returned it", 0, 1, End::AwaitReturned, false},
        {"its task stopped in the step it arrived", 0, 1, End::TaskStopped, true},
        {"its task stopped after another observer read it", 1, 1, End::TaskStopped, false},
        {"its await was closed unread", 0, 0, End::Closed, true},
        {"its await was closed after another observer read it", 1, 0, End::Closed, false},
        {"its future was dropped unread", 0, 0, End::Dropped, true},
        {"its future was dropped after result() read it", 1, 0, End::Dropped, false},
    };
    for (const Aftermath& c : cases) {
        SCOPED_TRACE(c.what);
        net::Subscribers registry(8);
        auto stream = std::make_shared<EventStream>(registry.subscribe());
        registry.publish({joined("a"), joined("b")});
        auto claim = std::make_shared<EventClaim>(stream);
        claim->keep(*stream->try_take());
        claim->handed_over();
        claim->give_up();  // a cancel that comes too late changes nothing
        if (c.end != End::Dropped) claim->await_began();
        for (int i = 0; i < c.other_reads + c.awaiter_reads; ++i) claim->outcome_read();
        switch (c.end) {
            case End::AwaitReturned:
                claim->await_ended();
                claim->await_began();  // a second await of the same future
                claim->await_stopped(1);
                break;
            case End::TaskStopped:
                claim->await_stopped(1);
                break;
            case End::Closed:
                claim->await_stopped(0);
                break;
            case End::Dropped:
                break;
        }
        const bool stopped = c.end == End::TaskStopped || c.end == End::Closed;
        EXPECT_EQ(claim->went_back(), c.goes_back && stopped) << "a future whose event went back reads as cancelled";
        claim.reset();
        auto next = stream->try_take();
        ASSERT_TRUE(next);
        EXPECT_EQ(show(next->event), c.goes_back ? "joined a" : "joined b");
    }
}

// Two tasks await one future and the event arrives: one stopped in that
// step leaves the event to the other, unless the other is stopped too.
TEST(EventClaim, AStoppedAwaitLeavesTheEventToAnotherAwaitOfTheSameFuture) {
    for (const bool both_stopped : {false, true}) {
        SCOPED_TRACE(both_stopped ? "both stopped" : "one stopped");
        net::Subscribers registry(8);
        auto stream = std::make_shared<EventStream>(registry.subscribe());
        registry.publish({joined("a"), joined("b")});
        auto claim = std::make_shared<EventClaim>(stream);
        claim->keep(*stream->try_take());
        claim->await_began();
        claim->await_began();
        claim->handed_over();
        claim->outcome_read();  // the first task's wake-up
        claim->await_stopped(1);
        EXPECT_FALSE(claim->went_back());
        claim->outcome_read();  // the second's
        if (both_stopped)
            claim->await_stopped(1);
        else
            claim->await_ended();
        EXPECT_EQ(claim->went_back(), both_stopped);
        claim.reset();
        auto next = stream->try_take();
        ASSERT_TRUE(next);
        EXPECT_EQ(show(next->event), both_stopped ? "joined a" : "joined b");
    }
}

// A future completed by its caller with a value of its own: once that
// outcome is read, the read's event goes back, whether it was still on its
// way or not yet taken.
TEST(EventClaim, AnOutcomeThatIsNotTheEventLetsTheEventGoBack) {
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("a")});
    auto on_its_way = std::make_shared<EventClaim>(stream);
    on_its_way->keep(*stream->try_take());
    on_its_way->outcome_read();
    EXPECT_FALSE(on_its_way->take());
    auto back = stream->try_take();
    ASSERT_TRUE(back);
    EXPECT_EQ(show(back->event), "joined a");
    stream->give_back(std::move(*back));

    auto waiting = std::make_shared<EventClaim>(stream);
    waiting->outcome_read();
    EXPECT_EQ(waiting->take_from(*registry.subscribe()), EventClaim::Took::Unwanted)
        << "a read nobody awaits any more takes nothing";
    waiting->keep(*stream->try_take());
    EXPECT_FALSE(waiting->take());
    back = stream->try_take();
    ASSERT_TRUE(back);
    EXPECT_EQ(show(back->event), "joined a");
}

// Dropped with its event still on its way (a future whose loop closed
// and let go of everything): nobody got the event, so it goes back.
TEST(EventClaim, AClaimDroppedWithItsEventOnItsWayGivesItBack) {
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("c")});
    auto dropped = std::make_shared<EventClaim>(stream);
    dropped->keep(*stream->try_take());
    dropped.reset();
    auto last = stream->try_take();
    ASSERT_TRUE(last);
    EXPECT_EQ(show(last->event), "joined c");
}

// The program lets go of a read's future while another holder of its
// claim, the thread that served the read, has not yet let go of it (it was
// pre-empted on its way out of the stream, say): whatever the read held
// unread goes back at once, so the program's next read gets it first, and
// it never comes out twice once that holder lets go too. An event code
// read from the future stays read.
TEST(EventClaim, AFreedFutureGivesItsEventBackAtOnceHoweverLongTheServingThreadHoldsTheClaim) {
    enum class When { StillWaiting, OnItsWay, HandedOverUnread, HandedOverAndRead };
    struct Case {
        const char* name;
        When when;
        const char* next;  // what the program's next read gets
    };
    const Case cases[] = {
        {"still waiting", When::StillWaiting, "joined a"},
        {"on its way", When::OnItsWay, "joined a"},
        {"handed over unread", When::HandedOverUnread, "joined a"},
        {"handed over and read", When::HandedOverAndRead, "joined b"},
    };
    Ref asyncio(PyImport_ImportModule("asyncio"));
    ASSERT_TRUE(asyncio);
    Ref loop(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
    ASSERT_TRUE(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Subscribers registry(8);
        auto stream = std::make_shared<EventStream>(registry.subscribe());
        auto claim = std::make_shared<EventClaim>(stream);
        Ref kwargs = loop_kwargs(loop.get());
        Ref future = kwargs ? new_event_future(kwargs.get()) : Ref();
        ASSERT_TRUE(future);
        ASSERT_TRUE(tie_to_read(future.get(), claim));
        if (c.when == When::StillWaiting) {
            stream->wait(claim, std::make_shared<NoSink>());
        } else {
            registry.publish({joined("a"), joined("b")});
            claim->keep(*stream->try_take());
            if (c.when != When::OnItsWay) claim->handed_over();
            if (c.when == When::HandedOverAndRead) claim->outcome_read();
        }
        std::shared_ptr<EventClaim> serving_thread = std::exchange(claim, nullptr);

        future = Ref();  // the program's last reference
        if (c.when == When::StillWaiting) registry.publish({joined("a"), joined("b")});
        auto next = stream->try_take();
        ASSERT_TRUE(next);
        EXPECT_EQ(show(next->event), c.next);

        serving_thread.reset();
        if (c.when != When::HandedOverAndRead) {
            auto after = stream->try_take();
            ASSERT_TRUE(after);
            EXPECT_EQ(show(after->event), "joined b") << "the event came out twice";
        }
        EXPECT_FALSE(stream->try_take());
    }
    Ref closed(PyObject_CallMethod(loop.get(), "close", nullptr));
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace corvane::py
