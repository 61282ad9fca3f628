// What the node handle and the actor share: the requests and their
// replies, the command channel, the published snapshot and counters, and
// the actor's task. Only the node's own code includes this.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "net/channel.hpp"
#include "net/events.hpp"
#include "net/handle.hpp"
#include "net/oneshot.hpp"
#include "net/task.hpp"

namespace corvane::net {

namespace command {
struct Join {
    std::vector<SocketAddress> seeds;
    OneshotSender<Result<std::uint64_t, NodeError>> reply;
};
struct Leave {
    OneshotSender<Done> reply;
};
struct SetMeta {
    proto::Bytes meta;
    OneshotSender<Done> reply;
};
struct Keyring {
    KeyringOp op;
    proto::Key key;
    OneshotSender<Done> reply;
};
struct Stop {
    OneshotSender<std::monostate> done;
};
}  // namespace command

constexpr std::size_t kCommandCapacity = 256;

// The snapshot cells are swapped whole by the actor and read without a
// lock.
struct NodeShared {
    explicit NodeShared(std::uint64_t event_buffer) : subscribers(event_buffer) {}

    Subscribers subscribers;
    std::atomic<std::shared_ptr<const std::vector<MemberInfo>>> members;
    std::atomic<std::shared_ptr<const std::vector<proto::KeyId>>> key_ids;
    std::mutex stats_mutex;
    NodeStats stats;
};

struct NodeHandle::Links {
    Links(TaskHandle t, std::shared_ptr<Channel<Command>> c, std::shared_ptr<NodeShared> s)
        : task(t), commands(std::move(c)), shared(std::move(s)), abort(t) {}

    std::mutex task_mutex;
    std::optional<TaskHandle> task;  // empty once a stop has taken it
    std::shared_ptr<Channel<Command>> commands;
    std::shared_ptr<NodeShared> shared;
    TaskHandle abort;
};

template <class R, class Make>
asio::awaitable<std::optional<R>> NodeHandle::request(Make make) {
    // Built as named locals: a braced temporary in the arguments of a coroutine
    // call is destroyed twice by GCC 12.
    auto ends = make_oneshot<R>();
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    // A command that finds the channel closed comes back and is destroyed
    // here, a key in it wiped.
    Command command = make(std::move(tx));
    if (co_await links_->commands->send(std::move(command))) co_return std::nullopt;
    co_return co_await rx.receive();
}

}  // namespace corvane::net
