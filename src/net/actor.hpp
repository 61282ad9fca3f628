#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "net/channel.hpp"
#include "net/clock.hpp"
#include "net/conn.hpp"
#include "net/events.hpp"
#include "net/node_internals.hpp"
#include "net/inbound_limiter.hpp"
#include "net/settings.hpp"
#include "net/task.hpp"
#include "net/transport.hpp"

namespace corvane::net {

using SeedsChannel = Channel<std::vector<SocketAddress>>;

// Everything node start hands to the actor.
struct ActorParts {
    std::unique_ptr<core::Core> core;
    std::shared_ptr<Transport> transport;
    Instant start;
    std::optional<std::uint64_t> first_rejoin;
    StreamSettings settings;
    std::shared_ptr<NodeShared> shared;
    std::shared_ptr<Channel<Command>> commands;
    std::shared_ptr<InboundLimiter> limiter;
    std::shared_ptr<KeyViewCell> key_view;
    // Rung by every source the actor waits on.
    std::shared_ptr<Notify> wake;
    std::shared_ptr<StreamChannel> stream;
    std::shared_ptr<SeedsChannel> seeds;
};

// The one task that owns a node's core: it waits for datagrams, connection
// messages, connections, requests, seed lookups and the core's deadline,
// steps the core, and carries out what the core queued.
asio::awaitable<void> run_actor(ActorParts parts);

}  // namespace corvane::net
