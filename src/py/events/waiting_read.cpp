#include "py/events/waiting_read.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <utility>

namespace corvane::py {

namespace {

// GCC 12 sees a coroutine frame's own sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> wait_and_settle(std::shared_ptr<LoopLane> lane, std::shared_ptr<WaitingRead> read,
                                      net::ProcessRuntime* runtime) {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (EventStream::read(read->claim, std::nullopt) || read->claim->until_given_up());
    StreamResult result = ended.index() == 0 ? std::move(std::get<0>(ended)) : StreamResult(StreamUnwanted{});
    // Settled with the turn still held, which it passes on: the lane hears
    // of the reads of one subscription in the order they took their places.
    lane->settle(read, std::move(result), runtime);
}
#pragma GCC diagnostic pop

}  // namespace

void start_waiting_read(net::ProcessRuntime& runtime, std::shared_ptr<LoopLane> lane,
                        std::shared_ptr<WaitingRead> read) {
    // A strand of its own: the read and its caller's give-up race in one
    // task, never on two threads at once.
    auto strand = asio::make_strand(runtime.executor());
    auto on_end = [lane, read, rt = &runtime](std::exception_ptr failure) {
        // Ended abnormally: its future hears of it like any other outcome.
        if (failure) lane->settle(read, std::nullopt, rt);
    };
    asio::co_spawn(strand, wait_and_settle(lane, read, &runtime), std::move(on_end));
}

}  // namespace corvane::py
