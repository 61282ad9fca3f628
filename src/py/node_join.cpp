#include "py/node_join.hpp"

#include "py/op_result.hpp"

namespace corvane::py {

asio::awaitable<Result<std::uint64_t, ApiError>> join_op(net::NodeHandle& handle, std::vector<net::Seed> seeds) {
    auto answer = co_await handle.join(std::move(seeds));
    if (!answer) co_return err(api_error_of(answer.error()));
    co_return *answer;
}

}  // namespace corvane::py
