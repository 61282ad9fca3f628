// The event stream behind an EventSub: the outcomes of a read, a time
// limit that covers the wait behind another reader as well, and the turn
// that ends with the read's outcome.

#include "py/event_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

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

// "joined a", "closed", "timed out", "failed"
std::string show(const StreamResult& r) {
    if (!r.ok()) return r.error().kind() == ApiError::Kind::Failed ? "failed" : "error";
    const StreamItem& item = r.value().item;
    if (std::holds_alternative<StreamClosed>(item)) return "closed";
    if (std::holds_alternative<StreamTimedOut>(item)) return "timed out";
    return show(std::get<net::Event>(item));
}

struct Read {
    bool done = false;
    std::optional<StreamResult> result;
    std::exception_ptr error;
};

asio::awaitable<void> read_into(std::shared_ptr<EventStream> stream, std::optional<core::Duration> timeout, Read& r) {
    r.result.emplace(co_await EventStream::next(std::move(stream), timeout));
}

void start(asio::io_context& io, std::shared_ptr<EventStream> stream, std::optional<core::Duration> timeout, Read& r) {
    asio::co_spawn(io, read_into(std::move(stream), timeout, r), [&r](std::exception_ptr e) {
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

TEST(EventStream, QueuedEventsThenTheCloseReasonOnEveryLaterRead) {
    for (auto reason : {net::CloseReason::Normal, net::CloseReason::InternalError}) {
        asio::io_context io;
        net::Subscribers registry(8);
        auto stream = std::make_shared<EventStream>(registry.subscribe());
        registry.publish({joined("a"), joined("b")});
        registry.close_all(reason);
        const std::string end = reason == net::CloseReason::Normal ? "closed" : "failed";
        for (const std::string want : {"joined a", "joined b", end.c_str(), end.c_str()}) {
            Read r;
            start(io, stream, std::nullopt, r);
            run_until(io, r.done);
            ASSERT_TRUE(r.result);
            EXPECT_EQ(show(*r.result), want);
        }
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
    ASSERT_TRUE(late.result);
    EXPECT_EQ(show(*late.result), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(holder.done);

    registry.publish({joined("a")});
    run_until(io, holder.done);
    ASSERT_TRUE(holder.result);
    EXPECT_EQ(show(*holder.result), "joined a");
}

TEST(EventStream, AZeroLimitStillTakesAReadyEvent) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("a")});
    Read r;
    start(io, stream, core::Duration{}, r);
    run_until(io, r.done);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(show(*r.result), "joined a");
}

TEST(EventStream, TheTurnIsFreeOnceTheOutcomeIsKnownAndAGivenBackEventComesFirst) {
    asio::io_context io;
    net::Subscribers registry(8);
    auto stream = std::make_shared<EventStream>(registry.subscribe());
    registry.publish({joined("a"), joined("b"), joined("c")});
    Read first;
    start(io, stream, std::nullopt, first);
    run_until(io, first.done);
    ASSERT_TRUE(first.result);
    EXPECT_EQ(show(*first.result), "joined a");

    // The outcome is still on its way to the caller (whose loop may be idle
    // or blocked): other readers go on meanwhile.
    auto other = stream->try_next();
    ASSERT_TRUE(other) << "the turn stayed with a read whose outcome was known";
    EXPECT_EQ(show(*other), "joined b");

    // The caller turned out not to take its event: it is read next.
    StreamRead undelivered = std::move(first.result->value());
    first.result.reset();
    stream->give_back(std::move(undelivered.item));
    Read second;
    start(io, stream, std::nullopt, second);
    run_until(io, second.done);
    ASSERT_TRUE(second.result);
    EXPECT_EQ(show(*second.result), "joined a");
}

}  // namespace
}  // namespace corvane::py
