#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/fd.hpp"
#include "proto/address.hpp"

namespace corvane::bench {

// A non-blocking UDP socket on 127.0.0.1 with an OS-chosen port, for the
// load generator and the echo loop. A failure to set it up ends the program:
// a benchmark without its sockets has nothing to report.
class UdpSocket {
public:
    UdpSocket();

    const proto::SocketAddress& local() const noexcept { return local_; }

    // False when the datagram could not be queued (a full send buffer).
    bool send_to(std::span<const std::uint8_t> bytes, const proto::SocketAddress& to) const;
    // The next queued datagram's size, or nothing when none is queued.
    std::optional<std::size_t> try_receive(std::span<std::uint8_t> buffer, proto::SocketAddress* from = nullptr) const;
    // Whether a datagram is waiting, after at most `timeout`.
    bool wait_readable(std::chrono::milliseconds timeout) const;

private:
    net::UniqueFd fd_;
    proto::SocketAddress local_;
};

}  // namespace corvane::bench
