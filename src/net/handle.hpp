#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/io_records.hpp"
#include "core/member.hpp"
#include "net/channel.hpp"
#include "net/events.hpp"
#include "net/node_error.hpp"
#include "net/oneshot.hpp"
#include "net/settings.hpp"
#include "net/task.hpp"
#include "proto/key.hpp"

namespace corvane::net {

enum class KeyringOp : std::uint8_t { Install = 0, Use = 1, Remove = 2 };

using Done = Status<NodeError>;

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

using Command = std::variant<command::Join, command::Leave, command::SetMeta, command::Keyring, command::Stop>;

constexpr std::size_t kCommandCapacity = 256;

struct NodeStats {
    std::uint32_t local_health = 0;
    core::Stats stats;
};

// What the handle and the actor share. The snapshot cells are swapped whole
// by the actor and read without a lock.
struct NodeShared {
    explicit NodeShared(std::uint64_t event_buffer) : subscribers(event_buffer) {}

    Subscribers subscribers;
    std::atomic<std::shared_ptr<const std::vector<MemberInfo>>> members;
    std::atomic<std::shared_ptr<const std::vector<proto::KeyId>>> key_ids;
    std::mutex stats_mutex;
    NodeStats stats;
};

// Coroutines here are never called with a braced temporary as an argument:
// GCC 12 destroys such an argument twice. Arguments are named locals.

// The only way into a running node from outside its actor task: requests
// over a bounded command channel, reads of the published snapshot, and the
// teardown when the last reference goes.
class NodeHandle {
public:
    NodeHandle(SocketAddress local_addr, TaskHandle task, std::shared_ptr<Channel<Command>> commands,
               std::shared_ptr<NodeShared> shared, Duration resolve_timeout);
    ~NodeHandle();
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    asio::awaitable<Done> set_meta(proto::Bytes meta);
    asio::awaitable<Done> change_keyring(KeyringOp op, proto::Key key);
    asio::awaitable<Done> leave(Duration timeout);
    asio::awaitable<void> stop();
    // Resolves the seeds (retrying host names until resolve_timeout) and
    // joins them; the count of seeds that answered.
    asio::awaitable<Result<std::uint64_t, NodeError>> join(std::vector<Seed> seeds);
    std::shared_ptr<Subscription> subscribe() { return shared_->subscribers.subscribe(); }

    MemberInfo local() const;
    std::optional<MemberInfo> member(proto::ByteView name) const;
    std::vector<MemberInfo> members() const;
    std::vector<proto::KeyId> key_ids() const;
    const SocketAddress& local_addr() const noexcept { return local_addr_; }
    bool is_closed() const { return commands_->is_closed(); }
    NodeStats stats() const;
    Duration resolve_timeout() const noexcept { return resolve_timeout_; }

    // Sends a request and waits for its answer; nothing when the actor is
    // gone or drops the reply unanswered.
    template <class R, class Make>
    asio::awaitable<std::optional<R>> request(Make make);

private:
    SocketAddress local_addr_;
    std::mutex task_mutex_;
    std::optional<TaskHandle> task_;
    std::shared_ptr<Channel<Command>> commands_;
    std::shared_ptr<NodeShared> shared_;
    TaskHandle abort_;
    Duration resolve_timeout_;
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
    if (co_await commands_->send(std::move(command))) co_return std::nullopt;
    co_return co_await rx.receive();
}

}  // namespace corvane::net
