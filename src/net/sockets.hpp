#pragma once

#include <string>

#include "net/fd.hpp"
#include "net/node_error.hpp"
#include "proto/address.hpp"
#include "proto/result.hpp"

namespace corvane::net {

// A bound socket: the descriptor, non-blocking and closed on exec, and the
// errno of a failure. The caller hands the descriptor to the runtime.
struct SocketFailure {
    int err;
};

// A UDP socket with a 4 MiB receive buffer where the system allows it. No
// other option is set: no address reuse, no dual-stack switch.
Result<UniqueFd, SocketFailure> open_udp_socket(const proto::SocketAddress& addr);
// A TCP listener with a backlog of 1024; likewise no other option.
Result<UniqueFd, SocketFailure> open_tcp_listener(const proto::SocketAddress& addr);
Result<proto::SocketAddress, SocketFailure> local_address(int fd);

// The address to advertise when none is configured: the bound address
// itself, or for an unspecified IP the one this host routes out with (or
// loopback), with the bound port.
proto::SocketAddress discover_local_addr(const proto::SocketAddress& bound);

// The host name (at most 57 bytes), "-" and six random hex digits.
std::string default_node_name();

}  // namespace corvane::net
