#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace corvane::net {

// An io_context run by worker threads named "corvane-io". Stopping joins
// the workers; tasks still pending are destroyed with the context. The
// constructor throws std::system_error when the system refuses a thread or
// the I/O driver, after stopping the workers it had started.
class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept { return io_; }
    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
    std::size_t threads() const noexcept { return workers_.size(); }

private:
    void stop() noexcept;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace corvane::net
