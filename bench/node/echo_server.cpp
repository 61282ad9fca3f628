/*
 * Runs a bare UDP echo on its own thread, returning each datagram to its sender until the object
 * is destroyed.
 */
#include "echo_server.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace corvane::bench {

namespace {

// How often an idle server looks at its stop request.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

}  // namespace

// `socket_` is declared before `thread_`, so it already exists when `serve` starts on the new
// thread.
EchoServer::EchoServer() : thread_([this](std::stop_token stop) { serve(stop); }) {}

EchoServer::~EchoServer() {
    thread_.request_stop();
    thread_.join();
}

void EchoServer::serve(std::stop_token stop) {
    std::vector<std::uint8_t> buffer(65'536);
    proto::SocketAddress from;
    while (!stop.stop_requested()) {
        // The bounded wait means a stop request is seen within about 20 ms, even with no traffic.
        if (!socket_.wait_readable(kStopCheck)) continue;
        while (auto n = socket_.try_receive(buffer, &from)) socket_.send_to(std::span(buffer.data(), *n), from);
    }
}

}  // namespace corvane::bench
