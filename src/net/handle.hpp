#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/member.hpp"
#include "net/events.hpp"
#include "net/node_error.hpp"
#include "net/settings.hpp"
#include "net/stats.hpp"
#include "proto/key.hpp"

namespace corvane::net {

enum class KeyringOp : std::uint8_t { Install = 0, Use = 1, Remove = 2 };

using Done = Status<NodeError>;

// The requests the handle sends to the node's actor; their shape, and what
// the handle shares with the actor, belong to the node's inside
// (net/node_internals.hpp), not to its users.
namespace command {
struct Join;
struct Leave;
struct SetMeta;
struct Keyring;
struct Stop;
}  // namespace command
using Command = std::variant<command::Join, command::Leave, command::SetMeta, command::Keyring, command::Stop>;
template <class T>
class Channel;
class TaskHandle;
struct NodeShared;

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

    // Requests to the actor; each waits for the actor's answer.
    asio::awaitable<Done> set_meta(proto::Bytes meta);
    asio::awaitable<Done> change_keyring(KeyringOp op, proto::Key key);
    // Announces the departure and waits, up to `timeout` from the moment
    // the request is queued, for the announcement to go out.
    asio::awaitable<Done> leave(Duration timeout);
    // Stops the actor and waits for it to end; at once if already stopped.
    asio::awaitable<void> stop();
    // Resolves the seeds (retrying host names until resolve_timeout) and
    // joins them; the count of seeds that answered.
    asio::awaitable<Result<std::uint64_t, NodeError>> join(std::vector<Seed> seeds);
    // A new subscription that receives every event published after the call.
    std::shared_ptr<Subscription> subscribe();

    // Reads of what the actor last published; they never wait.
    MemberInfo local() const;
    std::optional<MemberInfo> member(proto::ByteView name) const;
    std::vector<MemberInfo> members() const;
    // The whole published list (the local member first, then the table in
    // name order, every state), shared rather than copied: a reader can
    // tell an unchanged list by its address.
    std::shared_ptr<const std::vector<MemberInfo>> member_snapshot() const;
    std::vector<proto::KeyId> key_ids() const;
    const SocketAddress& local_addr() const noexcept { return local_addr_; }
    bool is_closed() const;
    NodeStats stats() const;
    Duration resolve_timeout() const noexcept { return resolve_timeout_; }

    struct Links;

private:
    // Sends a request and waits for its answer; nothing when the actor is
    // gone or drops the reply unanswered. Defined in net/node_internals.hpp.
    template <class R, class Make>
    asio::awaitable<std::optional<R>> request(Make make);

    SocketAddress local_addr_;
    Duration resolve_timeout_;
    std::unique_ptr<Links> links_;
};

}  // namespace corvane::net
