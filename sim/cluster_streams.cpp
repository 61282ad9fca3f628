// Streams as the network node and TCP would carry them: a connection per
// OpenStream, frames delivered in order without their length prefix, the
// inbound header check, and a failure for an opener whose peer is gone or
// hung up without answering.
#include "proto/codec.hpp"
#include "sim/cluster.hpp"

namespace corvane::sim {

namespace {

constexpr std::uint64_t kFailedMarker = ~std::uint64_t{0};

bool passes_header_check(const core::Core& core, const core::Bytes& frame) {
    if (frame.size() < 8) return false;
    return proto::peek_stream_header(core.keyring_view(), proto::PacketKind::Stream, core::ByteView(frame).first(8))
        .ok();
}

}  // namespace

void Cluster::open_stream(std::size_t from, const core::effect::OpenStream& e) {
    ++network_.streams_opened;
    Node& opener = nodes_[from];
    const std::uint64_t id = next_connection_++;
    if (!opener.streams.emplace(e.id, id).second) {
        ++faults_.unknown_streams;
        return;
    }
    Connection& c = connections_[id];
    c.opener = from;
    c.out_id = e.id;
    c.opened_at = now_;

    const auto to = index_of(e.to);
    const bool down = !to || !nodes_[*to].up;
    const bool cut = !down && (partitions_.blocked(from, *to) || partitions_.blocked(*to, from));
    if (down || cut) {
        const StreamFailure mode = down ? options_.down_peer : options_.cut_peer;
        if (mode == StreamFailure::Refused) {
            ++network_.streams_refused;
            fail_opener(id, c, draw_latency() + draw_latency());
        } else {
            ++network_.streams_unanswered;
        }
        return;
    }
    Node& acceptor = nodes_[*to];
    c.acceptor = *to;
    c.in_id = core::kInboundStreamBit | acceptor.next_inbound++;
    acceptor.streams.emplace(c.in_id, id);
    // Data can follow the handshake's round trip.
    const LinkModel& link = options_.link;
    c.ready_at = now_ + draw_retransmissions(link.syn_rto) + draw_latency() + draw_retransmissions(link.syn_rto) +
                 draw_latency();
}

void Cluster::send_on_stream(std::size_t from, core::effect::SendOnStream& e) {
    Node& sender = nodes_[from];
    const auto it = sender.streams.find(e.id);
    if (it == sender.streams.end()) {
        ++faults_.unknown_streams;
        return;
    }
    const std::uint64_t id = it->second;
    Connection& c = connections_.at(id);
    const bool by_opener = !core::is_inbound(e.id);
    ++sender.counters.stream_frames_sent;
    sender.counters.stream_bytes_sent += e.frame.size();

    bool& sent = by_opener ? c.opener_sent : c.acceptor_sent;
    if (sent) ++faults_.second_frames;
    sent = true;
    if (e.frame.size() < 4 || proto::load_u32(e.frame.data()) != e.frame.size() - 4) {
        ++faults_.malformed_frames;
        return;
    }
    if (e.frame.size() - 4 > sender.core->config().max_stream_frame) ++faults_.oversized;
    if (!c.acceptor || c.stalled) return;
    const std::size_t peer = by_opener ? *c.acceptor : c.opener;
    if (partitions_.blocked(from, peer)) {
        // TCP would retransmit until the stream times out; nothing later
        // can overtake the lost frame either.
        c.stalled = true;
        ++network_.frames_dropped;
        return;
    }
    Nanos& last = by_opener ? c.last_to_acceptor : c.last_to_opener;
    const Nanos leaves = std::max(now_, by_opener ? c.ready_at : Nanos{0});
    const Nanos at = std::max(leaves + draw_retransmissions(options_.link.data_rto) + draw_latency(), last);
    last = at;
    ++c.in_flight;
    e.frame.erase(e.frame.begin(), e.frame.begin() + 4);
    push(at, StreamDelivery{id, !by_opener, std::move(e.frame)});
}

void Cluster::close_stream(std::size_t from, core::StreamId stream) {
    Node& node = nodes_[from];
    const auto it = node.streams.find(stream);
    if (it == node.streams.end()) {
        ++faults_.unknown_streams;
        return;
    }
    const std::uint64_t id = it->second;
    node.streams.erase(it);
    Connection& c = connections_.at(id);
    if (core::is_inbound(stream)) {
        c.acceptor_closed = true;
        // Closed without an answer: the opener reads the end of the stream
        // before any frame, unless the cut keeps even that from it.
        if (!c.acceptor_sent && !c.opener_closed && !c.stalled && !partitions_.blocked(from, c.opener))
            fail_opener(id, c, draw_latency());
    } else {
        c.opener_closed = true;
    }
    forget_if_done(id);
}

void Cluster::fail_opener(std::uint64_t id, Connection& c, Nanos delay) {
    ++c.in_flight;
    push(now_ + delay, StreamDelivery{id, true, std::nullopt});
}

void Cluster::deliver_stream(StreamDelivery& d) {
    const auto it = connections_.find(d.connection);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    --c.in_flight;
    const std::size_t to = d.to_opener ? c.opener : *c.acceptor;
    Node& n = nodes_[to];
    bool& closed = d.to_opener ? c.opener_closed : c.acceptor_closed;
    bool& got_frame = d.to_opener ? c.opener_got_frame : c.acceptor_got_frame;
    // The connection task hands the actor one frame only; a closed or
    // crashed side reads nothing more.
    if (closed || !n.up || (d.frame && got_frame)) {
        ++network_.frames_dropped;
        forget_if_done(d.connection);
        return;
    }
    const core::StreamId stream = d.to_opener ? c.out_id : c.in_id;
    core::StreamReply reply = core::stream_reply::Failed{};
    trace_.add_u64(now_);
    trace_.add_u64(to);
    if (d.frame) {
        if (!d.to_opener && !passes_header_check(*n.core, *d.frame)) {
            ++network_.streams_rejected;
            closed = true;
            n.streams.erase(stream);
            if (!c.opener_closed) fail_opener(d.connection, c, draw_latency());
            forget_if_done(d.connection);
            return;
        }
        got_frame = true;
        trace_.add(*d.frame);
        reply = core::stream_reply::Frame{std::move(*d.frame)};
    } else {
        // A failure ends the stream for the core: it closes nothing itself.
        trace_.add_u64(kFailedMarker);
        closed = true;
        n.streams.erase(stream);
    }
    n.core->on_stream_reply(protocol_now(n), stream, std::move(reply));
    after_step(to, false);
    forget_if_done(d.connection);
}

void Cluster::forget_if_done(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const Connection& c = it->second;
    if (c.in_flight > 0 || !c.opener_closed) return;
    // An acceptor that never saw a frame never will: its core knows nothing
    // of the stream. One that saw its frame closes it in the same step.
    if (c.acceptor && !c.acceptor_closed && c.acceptor_got_frame) return;
    if (c.acceptor) nodes_[*c.acceptor].streams.erase(c.in_id);
    connections_.erase(it);
}

std::size_t Cluster::stale_connections(Nanos age) const {
    std::size_t stale = 0;
    for (const auto& [id, c] : connections_)
        if (c.opened_at + age < now_) ++stale;
    return stale;
}

void Cluster::crash_streams(std::size_t i) {
    Node& n = nodes_[i];
    std::vector<std::uint64_t> touched;
    for (const auto& [stream, id] : n.streams) {
        Connection& c = connections_.at(id);
        touched.push_back(id);
        if (!core::is_inbound(stream)) {
            c.opener_closed = true;
            continue;
        }
        c.acceptor_closed = true;
        if (!c.opener_closed && !c.acceptor_sent && options_.down_peer == StreamFailure::Refused)
            fail_opener(id, c, draw_latency());
    }
    n.streams.clear();
    for (const std::uint64_t id : touched) forget_if_done(id);
}

}  // namespace corvane::sim
