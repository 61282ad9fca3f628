#pragma once

#include <thread>

#include "proto/address.hpp"
#include "udp_socket.hpp"

namespace corvane::bench {

// The yardstick: a thread that sends every datagram straight back to where
// it came from, doing nothing else with it.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    const proto::SocketAddress& local() const noexcept { return socket_.local(); }

private:
    void serve(std::stop_token stop);

    UdpSocket socket_;
    std::jthread thread_;
};

}  // namespace corvane::bench
