/*
 * Wraps a non-blocking UDP socket bound to loopback for the load generator and the echo.
 * Interrupted calls are retried, and a full buffer or an empty queue is reported to the caller.
 * Every other error prints a message and ends the program.
 */
#include "udp_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/sockaddr.hpp"
#include "net/sockets.hpp"

namespace corvane::bench {

namespace {

// Exit status 1, the same as the program's other failures.
[[noreturn]] void fail(const char* what, int err) {
    std::fprintf(stderr, "node_bench: %s: %s\n", what, std::strerror(err));
    std::exit(1);
}

}  // namespace

UdpSocket::UdpSocket() {
    // Port 0 makes the OS pick; the bound address is read back so `local()` reports the real port.
    auto opened = net::open_udp_socket(*proto::SocketAddress::parse("127.0.0.1:0"));
    if (!opened) fail("opening a UDP socket", opened.error().err);
    auto local = net::local_address(opened->get());
    if (!local) fail("reading the socket's address", local.error().err);
    // The descriptor is kept only after both calls have succeeded.
    fd_ = std::move(*opened);
    local_ = *local;
}

bool UdpSocket::send_to(std::span<const std::uint8_t> bytes, const proto::SocketAddress& to) const {
    const net::RawSockaddr raw = net::to_sockaddr(to);
    for (;;) {
        if (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, raw.get(), raw.length) >= 0) return true;
        if (errno == EINTR) continue;
        // ENOBUFS is treated like a full send buffer, so the caller may retry later instead of the
        // program ending.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
        fail("sending a datagram", errno);
    }
}

std::optional<std::size_t> UdpSocket::try_receive(std::span<std::uint8_t> buffer, proto::SocketAddress* from) const {
    for (;;) {
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        const ssize_t n =
            ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
        if (n >= 0) {
            // If the source address cannot be converted, `*from` keeps its previous value.
            if (from) *from = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length).value_or(*from);
            return static_cast<std::size_t>(n);
        }
        // A refused earlier datagram surfaces here on Linux; it is not this one.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        fail("receiving a datagram", errno);
    }
}

bool UdpSocket::wait_readable(std::chrono::milliseconds timeout) const {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // An interrupted poll returns false, just as a timeout does.
    if (ready < 0 && errno != EINTR) fail("waiting on a socket", errno);
    return ready > 0;
}

}  // namespace corvane::bench
