/*
 * Builds and reads the plaintext datagrams the load generator exchanges with its target. Each
 * PingPackets holds a codec made from the lan preset with no key. `seal` wraps one or more
 * messages into a single datagram, and `read` tallies Acks, returned pings and probes aimed at the
 * generator.
 */
#include "ping_packets.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/presets.hpp"

namespace corvane::bench {

namespace {

// Passing no key gives a plaintext codec; the limits and the cluster name come from the lan
// preset. A failure ends the program.
proto::Codec plaintext_codec() {
    const core::CoreConfig c = core::preset_config(core::Preset::Lan);
    const proto::PacketLimits limits{c.udp_max_payload, c.max_stream_frame, c.max_meta_bytes};
    auto codec = proto::Codec::create(proto::as_bytes(c.cluster), limits, std::nullopt);
    if (!codec) {
        std::fprintf(stderr, "node_bench: the plaintext codec could not be built\n");
        std::exit(1);
    }
    return std::move(*codec);
}

}  // namespace

PingPackets::PingPackets(std::string own_name, const proto::SocketAddress& own_addr, std::string target_name)
    : own_name_(std::move(own_name)),
      own_addr_(own_addr),
      target_name_(std::move(target_name)),
      codec_(plaintext_codec()) {}

// Any seal failure exits, so every caller gets finished bytes.
proto::Bytes PingPackets::seal(std::span<const proto::Message> messages) const {
    proto::Bytes out;
    // Plaintext packets carry no nonce.
    if (!codec_.seal(proto::PacketKind::Datagram, messages, proto::Nonce{}, out)) {
        std::fprintf(stderr, "node_bench: a datagram could not be sealed\n");
        std::exit(1);
    }
    return out;
}

proto::Bytes PingPackets::ping(std::uint32_t seq) const {
    const proto::Message m = proto::Ping{seq, proto::as_bytes(target_name_), proto::as_bytes(own_name_), own_addr_};
    return seal(std::span(&m, 1));
}

// The sender announces itself with incarnation and generation both set to 1.
proto::Bytes PingPackets::announced_ping(std::uint32_t seq) const {
    proto::MemberRecord self;
    self.incarnation = 1;
    self.name = proto::as_bytes(own_name_);
    self.address = own_addr_;
    self.generation = 1;
    // The Alive comes before the Ping in the same datagram, so the node knows the sender by the
    // time it reads the ping.
    const proto::Message messages[] = {
        proto::Alive{self},
        proto::Ping{seq, proto::as_bytes(target_name_), proto::as_bytes(own_name_), own_addr_},
    };
    return seal(messages);
}

proto::Bytes PingPackets::ack(std::uint32_t seq) const {
    const proto::Message m = proto::Ack{seq};
    return seal(std::span(&m, 1));
}

// The codec opens the buffer in place, so its contents change. A packet that fails to open leaves
// `opened` false and every count zero.
ReplyContents PingPackets::read(std::span<std::uint8_t> packet) const {
    ReplyContents out;
    auto opened = codec_.open(proto::PacketKind::Datagram, packet);
    if (!opened) return out;
    out.opened = true;
    while (auto m = opened->next()) {
        if (std::holds_alternative<proto::Ack>(*m)) {
            ++out.acks;
        } else if (const auto* p = std::get_if<proto::Ping>(&*m)) {
            // A ping aimed at the target is one of this generator's own pings coming back. A ping
            // aimed at `own_name_` is the node probing the generator; only the last such probe in
            // a datagram is kept.
            if (proto::bytes_equal(p->target, proto::as_bytes(target_name_))) {
                ++out.echoed_pings;
            } else if (proto::bytes_equal(p->target, proto::as_bytes(own_name_))) {
                out.probe_seq = p->seq;
                out.probe_reply_to = p->source_addr;
            }
        }
    }
    return out;
}

}  // namespace corvane::bench
