#pragma once

// Changing a running node's keyring: the operation behind Node.key_install,
// key_use, key_remove and their blocking forms.

#include <asio/awaitable.hpp>
#include <variant>

#include "net/api.hpp"
#include "proto/key.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

// Hands the key to the node's keyring request; the key is moved on, so
// the buffer that wipes it travels with the request. The handle must
// outlive the operation.
asio::awaitable<Result<std::monostate, ApiError>> key_op(net::NodeHandle& handle, net::KeyringOp op, proto::Key key);

}  // namespace corvane::py
