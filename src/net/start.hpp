#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "net/handle.hpp"
#include "net/node_config.hpp"
#include "net/settings.hpp"

namespace corvane::net {

// Binds the sockets, builds the core, spawns the actor and joins the seeds.
asio::awaitable<Result<std::shared_ptr<NodeHandle>, NodeError>> start_node(NetConfig config,
                                                                           asio::io_context::executor_type executor);

// Validates the record (warning about plaintext by choice) and starts a node
// from the settings it gives. Takes its own copy: the coroutine may outlive
// the caller's record.
asio::awaitable<Result<std::shared_ptr<NodeHandle>, NodeError>> start_node(Config config,
                                                                           asio::io_context::executor_type executor);

}  // namespace corvane::net
