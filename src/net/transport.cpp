/*
 * Binds a UDP socket and a TCP listener on one port, trying many ports when the port is left to
 * the system, then hands both descriptors to Asio objects on the executor. Failures come out
 * either as an errno from the binding step or as an Asio error code from the hand-over.
 */
#include "net/transport.hpp"

#include <cerrno>
#include <vector>

#include "net/sockets.hpp"

namespace corvane::net {

namespace {

constexpr int kPortAttempts = 64;

// These errors may clear on another port; any other error stops the search at once.
bool retryable(int err) { return err == EADDRINUSE || err == EACCES || err == EPERM; }

struct BoundPair {
    UniqueFd udp;
    UniqueFd tcp;
    proto::SocketAddress local;
};

Result<BoundPair, int> bind_pair(const proto::SocketAddress& bind) {
    // A fixed port is tried once, UDP then TCP, and the first failure is returned.
    if (bind.port != 0) {
        auto udp = open_udp_socket(bind);
        if (!udp) return err(udp.error().err);
        auto tcp = open_tcp_listener(bind);
        if (!tcp) return err(tcp.error().err);
        return BoundPair{std::move(*udp), std::move(*tcp), bind};
    }
    std::vector<UniqueFd> held;
    int last = EADDRINUSE;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        // Even attempts bind UDP first, odd attempts bind TCP first.
        const bool udp_first = attempt % 2 == 0;
        auto first = udp_first ? open_udp_socket(bind) : open_tcp_listener(bind);
        if (!first) {
            last = first.error().err;
            if (retryable(last)) continue;
            return err(last);
        }
        auto local = local_address(first->get());
        if (!local) return err(local.error().err);
        // The second socket asks for the exact port the system gave the first, with the IPv6 flow
        // info and scope id cleared. The returned address keeps the bind address's own values for
        // these.
        proto::SocketAddress at = bind;
        at.port = local->port;
        at.flow_info = 0;
        at.scope_id = 0;
        auto second = udp_first ? open_tcp_listener(at) : open_udp_socket(at);
        if (!second) {
            last = second.error().err;
            if (retryable(last)) {
                held.push_back(std::move(*first));
                continue;
            }
            return err(last);
        }
        proto::SocketAddress bound = bind;
        bound.port = local->port;
        if (udp_first) return BoundPair{std::move(*first), std::move(*second), bound};
        return BoundPair{std::move(*second), std::move(*first), bound};
    }
    // Reached only after 64 retryable failures, and reports the errno of the last one.
    return err(last);
}

}  // namespace

Result<std::unique_ptr<Transport>, IoError> bind_transport(const proto::SocketAddress& bind,
                                                           asio::io_context::executor_type executor) {
    auto pair = bind_pair(bind);
    if (!pair) return err(io_error_from_errno(pair.error()));
    const bool v4 = bind.is_v4();
    std::error_code ec;
    asio::ip::udp::socket udp(executor);
    udp.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), pair->udp.get(), ec);
    if (ec) return err(io_error_from_code(ec));
    // The descriptor is released only after assign succeeds; if assign fails, the UniqueFd still
    // holds it.
    pair->udp.release();
    asio::ip::tcp::acceptor tcp(executor);
    tcp.assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), pair->tcp.get(), ec);
    if (ec) return err(io_error_from_code(ec));
    pair->tcp.release();
    // The actor polls both without waiting.
    udp.non_blocking(true, ec);
    tcp.non_blocking(true, ec);
    return std::make_unique<Transport>(std::move(udp), std::move(tcp), pair->local);
}

}  // namespace corvane::net
