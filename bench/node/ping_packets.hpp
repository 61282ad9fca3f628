#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "proto/address.hpp"
#include "proto/bytes.hpp"
#include "proto/codec.hpp"

namespace corvane::bench {

// What one received datagram held, as the load generator sees it.
struct ReplyContents {
    bool opened = false;
    std::uint32_t acks = 0;
    // Pings naming the load generator's peer as target: its own pings
    // coming back from an echo.
    std::uint32_t echoed_pings = 0;
    // A probe of the load generator itself, which it must answer to stay
    // a live member of the node's table.
    std::optional<std::uint32_t> probe_seq;
    proto::SocketAddress probe_reply_to;
};

// Plaintext datagrams of the "default" cluster, crafted the way a member
// named `own_name` at `own_addr` would send them to `target_name`.
class PingPackets {
public:
    PingPackets(std::string own_name, const proto::SocketAddress& own_addr, std::string target_name);

    proto::Bytes ping(std::uint32_t seq) const;
    // A Ping behind an Alive of the sender: a plaintext node answers only
    // addresses it knows, or that the same datagram announces.
    proto::Bytes announced_ping(std::uint32_t seq) const;
    proto::Bytes ack(std::uint32_t seq) const;

    // Opens `packet` in place.
    ReplyContents read(std::span<std::uint8_t> packet) const;

private:
    proto::Bytes seal(std::span<const proto::Message> messages) const;

    std::string own_name_;
    proto::SocketAddress own_addr_;
    std::string target_name_;
    proto::Codec codec_;
};

}  // namespace corvane::bench
