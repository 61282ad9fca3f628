// The io_context and its named worker threads, started together and
// stopped together.
#include "net/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace corvane::net {

namespace {

// Any positive int is a plain hint to Asio; the values it reserves for its
// own flags are all negative.
int concurrency_hint(std::size_t threads) noexcept { return static_cast<int>(std::min<std::size_t>(threads, INT_MAX)); }

}  // namespace

Runtime::Runtime(std::size_t threads)
    : io_(concurrency_hint(std::max<std::size_t>(threads, 1))), guard_(asio::make_work_guard(io_)) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    // More threads than a vector can even list can never be started: the
    // system's refusal, as when it runs out of threads, not a library fault.
    if (n > workers_.max_size()) throw std::system_error(EAGAIN, std::generic_category(), "too many threads");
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
