#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "net/node_error.hpp"
#include "proto/address.hpp"
#include "proto/result.hpp"

namespace corvane::net {

// The bound sockets of one node: UDP and the TCP listener on one port.
struct Transport {
    Transport(asio::ip::udp::socket u, asio::ip::tcp::acceptor t, proto::SocketAddress local)
        : udp(std::move(u)), tcp(std::move(t)), local_addr(local) {}

    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor tcp;
    // The bind address with the port actually bound.
    proto::SocketAddress local_addr;
};

// Binds both sockets. For port 0, up to 64 attempts find a port free for
// both protocols, alternating which is bound first; a first socket whose
// port the other protocol could not take is held until the end, so the
// system cannot offer that port again.
Result<std::unique_ptr<Transport>, IoError> bind_transport(const proto::SocketAddress& bind,
                                                           asio::io_context::executor_type executor);

}  // namespace corvane::net
