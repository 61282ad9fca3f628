#pragma once

#include <sys/socket.h>

#include <optional>

#include "proto/address.hpp"

namespace corvane::net {

struct RawSockaddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

RawSockaddr to_sockaddr(const proto::SocketAddress& a) noexcept;
// An IPv4-mapped IPv6 address comes back as IPv4.
std::optional<proto::SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t length) noexcept;

}  // namespace corvane::net
