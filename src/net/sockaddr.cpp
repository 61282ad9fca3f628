/*
 * Converts between proto::SocketAddress and the platform's sockaddr structures. to_sockaddr fills
 * a zeroed storage, puts port and flow info in network byte order and sets the length to the
 * family's structure size. from_sockaddr does the reverse and rejects unknown families and buffers
 * that are too short.
 */
#include "net/sockaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace corvane::net {

RawSockaddr to_sockaddr(const proto::SocketAddress& a) noexcept {
    // Storage is value-initialized, so padding and unset fields are zero.
    RawSockaddr raw;
    // Any address that is not IPv4 is written as IPv6.
    if (a.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&raw.storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        std::memcpy(&sin->sin_addr, a.ip.data(), 4);
        raw.length = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(a.port);
        sin6->sin6_flowinfo = htonl(a.flow_info);
        sin6->sin6_scope_id = a.scope_id;
        std::memcpy(&sin6->sin6_addr, a.ip.data(), 16);
        raw.length = sizeof(sockaddr_in6);
    }
    return raw;
}

std::optional<proto::SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t length) noexcept {
    // The length is checked before the cast, so a short buffer is never read past its end.
    if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &sin->sin_addr, 4);
        return proto::SocketAddress::v4(ip, ntohs(sin->sin_port));
    }
    if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> ip;
        std::memcpy(ip.data(), &sin6->sin6_addr, 16);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
            return proto::SocketAddress::v4({ip[12], ip[13], ip[14], ip[15]}, ntohs(sin6->sin6_port));
        return proto::SocketAddress::v6(ip, ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo), sin6->sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace corvane::net
