// The core's insides that unit tests and benchmarks drive directly: the
// datagram assembly, the broadcast queue's writer and the raw queues.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "core/core.hpp"

namespace corvane::core {

struct CoreTestAccess {
    Core& core;

    std::uint32_t transmit_limit() const noexcept { return core.transmit_limit(); }
    bool may_send_to(const SocketAddress& to) const noexcept { return core.may_send_to(to); }
    bool send_datagram(const SocketAddress& to, bool dest_live, std::span<const proto::Message> messages,
                       bool piggyback, std::uint32_t limit) {
        return core.send_datagram(to, dest_live, messages, piggyback, limit);
    }
    void queue_broadcast(MemberUpdate update, bool only_live) { core.queue_broadcast(std::move(update), only_live); }
    void gossip(Nanos now) { core.gossip(now); }

    std::deque<Effect>& effects() noexcept { return core.outbox_.effects(); }
    std::deque<CoreOutput>& outputs() noexcept { return core.outputs_; }
    const Bytes& receive_buffer() const noexcept { return core.rx_buffer_; }
};

}  // namespace corvane::core
