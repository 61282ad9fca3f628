#include "py/node_keys.hpp"

#include "py/op_result.hpp"

namespace corvane::py {

asio::awaitable<Result<std::monostate, ApiError>> key_op(net::NodeHandle& handle, net::KeyringOp op, proto::Key key) {
    auto done = co_await handle.change_keyring(op, std::move(key));
    if (!done) co_return err(api_error_of(done.error()));
    co_return std::monostate{};
}

}  // namespace corvane::py
