#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/io_records.hpp"
#include "net/channel.hpp"
#include "net/inbound_limiter.hpp"
#include "proto/codec.hpp"
#include "proto/packet_error.hpp"

namespace corvane::net {

using core::StreamId;

// What a connection task tells the actor.
namespace stream_msg {
struct Frame {
    proto::Bytes packet;
    InboundRegistration registration;  // empty for an outbound stream
};
struct Rejected {
    proto::PacketError error;
};
struct PeerClosed {};
struct Failed {};
struct Ended {};
}  // namespace stream_msg

struct StreamMessage {
    StreamId id;
    std::variant<stream_msg::Frame, stream_msg::Rejected, stream_msg::PeerClosed, stream_msg::Failed, stream_msg::Ended>
        body;
};

// An item of a connection's frame queue: a whole frame, or the end.
struct EndOfStream {};
using FrameItem = std::variant<proto::Bytes, EndOfStream>;
using FrameQueue = Channel<FrameItem>;
using StreamChannel = Channel<StreamMessage>;

// The node's published view for stream header checks, swapped whole.
using KeyViewCell = std::atomic<std::shared_ptr<const proto::KeyringView>>;

struct ConnSettings {
    std::uint64_t max_stream_frame = 0;
    core::Duration tcp_timeout;
    core::Duration tcp_header_timeout;
};

// "StreamId(in 5)" or "StreamId(out 5)".
std::string stream_id_text(StreamId id);

asio::awaitable<void> inbound_stream_task(asio::ip::tcp::socket socket, StreamId id, InboundRegistration registration,
                                          std::shared_ptr<FrameQueue> queue, std::shared_ptr<StreamChannel> stream_tx,
                                          ConnSettings settings, std::shared_ptr<KeyViewCell> key_view);

asio::awaitable<void> outbound_stream_task(proto::SocketAddress to, StreamId id, std::shared_ptr<FrameQueue> queue,
                                           std::shared_ptr<StreamChannel> stream_tx, ConnSettings settings,
                                           std::shared_ptr<const void> transport);

}  // namespace corvane::net
