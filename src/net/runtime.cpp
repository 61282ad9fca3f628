#include "net/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace corvane::net {

Runtime::Runtime(std::size_t threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))), guard_(asio::make_work_guard(io_)) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            workers_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "corvane-io");
                io_.run();
            });
        }
    } catch (...) {
        // A joinable thread left to its destructor would end the process:
        // stop the workers already running before giving up.
        stop();
        throw;
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() noexcept {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

}  // namespace corvane::net
