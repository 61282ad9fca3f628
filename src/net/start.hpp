#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "net/handle.hpp"
#include "net/settings.hpp"

namespace corvane::net {

// Binds the sockets, builds the core, spawns the actor and joins the seeds.
asio::awaitable<Result<std::shared_ptr<NodeHandle>, NodeError>> start_node(NetConfig config,
                                                                           asio::io_context::executor_type executor);

}  // namespace corvane::net
