#pragma once

// Joining seeds on request: the operation behind Node.join and
// Node.join_blocking.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "net/api.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

// Joins `seeds` and gives the count of seed addresses that answered. The
// handle must outlive the operation (the caller holds the node for it).
asio::awaitable<Result<std::uint64_t, ApiError>> join_op(net::NodeHandle& handle, std::vector<net::Seed> seeds);

}  // namespace corvane::py
