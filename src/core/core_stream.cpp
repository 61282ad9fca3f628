// Stream requests: one request and one answer per TCP stream, above all the
// push-pull exchange of whole member lists.
#include "core/core.hpp"
#include "core/lookahead_reader.hpp"

namespace corvane::core {

std::uint64_t Core::open_request(const SocketAddress& peer, PendingRequest request) {
    // Masking kInboundStreamBit keeps locally opened ids from ever reading as inbound. The send
    // stamp is saved to compare later with the stamp on the peer's answer.
    const std::uint64_t id = next_request_id_++ & ~kInboundStreamBit;
    outbox_.push(effect::OpenStream{peer, id});
    request.peer = peer;
    request.deadline = sat_add(now_, config_.tcp_timeout.as_nanos());
    request.clock_stamp_ms = outbox_.clock_ms();
    requests_.insert_or_assign(id, request);
    return id;
}

void Core::count_request_failure(const PendingRequest& request) {
    // A failed join try also advances its join. A failed TCP ping is not counted here.
    switch (request.kind) {
        case RequestKind::JoinAttempt:
            ++stats_.push_pull_failures;
            join_attempt_done(request.join_id, request.attempt_index, false);
            break;
        case RequestKind::PushPull:
            ++stats_.push_pull_failures;
            break;
        case RequestKind::TcpPing:
            break;
    }
}

void Core::fail_request(std::uint64_t id, bool settled) {
    // This closes the stream whether the request failed or settled. A failure is counted only when
    // the request was still pending and `settled` is false.
    if (auto node = requests_.extract(id); !node.empty() && !settled) count_request_failure(node.mapped());
    outbox_.push(effect::CloseStream{id});
}

bool Core::send_state(StreamId id, bool join, bool with_members) {
    std::vector<proto::PushPullEntry> entries;
    entries.reserve(with_members ? table_.size() + 1 : 1);
    // The node's own entry always comes first. The full table is added only with `with_members`.
    entries.push_back({local_.state, local_.record()});
    if (with_members)
        for (const auto& [name, member] : table_.members()) {
            proto::PushPullEntry& e = entries.emplace_back();
            e.state = member.state;
            member.fill_record(e.record);
        }
    const proto::Message state = proto::PushPullState{join, proto::PushPullEntries(entries)};
    // A state too large for a stream frame is counted and not sent.
    if (!outbox_.send_on_stream(id, state)) {
        ++stats_.state_too_large;
        return false;
    }
    return true;
}

bool Core::start_exchange(const SocketAddress& peer, PendingRequest request, bool join) {
    const std::uint64_t id = open_request(peer, request);
    if (send_state(id, join, true)) return true;
    // On failure the request is removed and counted. For a join try, that calls join_attempt_done
    // before returning.
    fail_request(id, false);
    return false;
}

void Core::merge_state(proto::PushPullEntries entries, std::uint64_t& budget) {
    // Most entries of a state change nothing, so the queue is not fetched.
    LookaheadReader reader(entries, table_, nullptr,
                           [](const proto::PushPullEntry& e) { return std::optional<ByteView>(e.record.name); });
    while (auto e = reader.next()) {
        const proto::MemberRecord& r = e->record;
        // Alive entries go through on_alive. Left becomes a self-accused Dead, meaning a leave.
        // Suspect and Dead entries only start suspicion and never mark a member dead.
        switch (e->state) {
            case MemberState::Alive:
                on_alive(r, budget);
                break;
            case MemberState::Left:
                on_dead(proto::Dead{r.incarnation, r.name, r.name, r.generation});
                break;
            case MemberState::Suspect:
            case MemberState::Dead: {
                if (proto::bytes_equal(r.name, local_.name)) {
                    refute(r.incarnation, r.generation);
                    break;
                }
                Member* member = table_.find(r.name);
                if (!member || generations_conflict(member->generation, r.generation)) break;
                // The same acceptance as for a Suspect: Alive at an equal or higher incarnation,
                // or Suspect at a strictly higher one.
                if (!(member->state == MemberState::Alive && not_older32(r.incarnation, member->incarnation)) &&
                    !(member->state == MemberState::Suspect && newer32(r.incarnation, member->incarnation)))
                    break;
                start_suspicion(*member, r.incarnation, std::nullopt);
                // Told at once, the suspected node can refute without waiting
                // for gossip to reach it.
                const proto::Message suspect = proto::Suspect{r.incarnation, member->name, local_.name, r.generation};
                // Sent with the suspect message so the suspected member can refute it.
                send_datagram(member->address, true, std::span(&suspect, 1), true, transmit_limit());
                break;
            }
        }
    }
}

void Core::on_stream_reply(Nanos now, StreamId id, StreamReply reply) {
    advance_clock(now);
    if (std::holds_alternative<stream_reply::Failed>(reply)) {
        // A failure counts only for a request still pending.
        if (auto node = requests_.extract(id); !node.empty()) count_request_failure(node.mapped());
    } else {
        const auto& frame = std::get<stream_reply::Frame>(reply).bytes;
        // A frame is handled only on an inbound stream or a pending request. The stream is closed
        // after its first frame, and failure is counted unless the frame settled it.
        if (is_inbound(id) || requests_.contains(id)) fail_request(id, handle_stream_frame(id, frame));
    }
    check_leave_done();
}

// Handles the first frame of a stream; true when it settled the stream.
bool Core::handle_stream_frame(StreamId id, ByteView frame) {
    const bool inbound = is_inbound(id);
    if (frame.size() > config_.max_stream_frame) {
        ++stats_.decode_errors;
        return false;
    }
    const ReplayVerdict verdict = replay_check(frame);
    // Future frames are always dropped. Stale ones are kept only on inbound streams, which get a
    // reduced answer below.
    if (is_future(verdict) || (is_stale(verdict) && !inbound)) {
        ++stats_.replays_dropped;
        return false;
    }
    std::uint64_t stamp_ms = 0;
    // The peer's stamp is read only from fresh frames. It is used below to detect a local clock
    // that lagged.
    if (is_fresh(verdict)) stamp_ms = proto::load_u64(frame.data() + 8);

    // Copied, not swapped: the receive buffer keeps its capacity from step
    // to step, so the next datagram does not allocate again.
    rx_buffer_.assign(frame.begin(), frame.end());
    auto opened = outbox_.codec().open(proto::PacketKind::Stream, rx_buffer_);
    if (!opened) {
        count_open_failure(opened.error());
        return false;
    }
    proto::ValidatedPayload walk = *opened;

    if (is_stale(verdict)) {
        // An old request still gets the local node alone, so a peer whose
        // clock fell behind learns of us, but nothing of it is believed.
        ++stats_.replays_dropped;
        while (auto m = walk.next())
            if (std::holds_alternative<proto::PushPullState>(*m)) return send_state(id, false, false);
        return false;
    }
    // A frame that opened but cannot enter the replay window is ignored.
    if (!replay_insert(verdict)) return false;
    ++stats_.packets_received;
    std::uint64_t budget = config_.max_new_members_per_packet;

    while (auto m = walk.next()) {
        // On an inbound stream the first PushPullState or Ping settles the stream. Any other
        // message is skipped.
        if (inbound) {
            if (const auto* state = std::get_if<proto::PushPullState>(&*m)) {
                merge_state(state->entries, budget);
                if (send_state(id, false, true)) ++stats_.push_pulls_served;
                // A peer's join request counts as this node having joined too.
                if (state->join) joined_ = true;
                return true;
            }
            if (const auto* ping = std::get_if<proto::Ping>(&*m)) {
                if (!proto::bytes_equal(ping->target, local_.name)) {
                    ++stats_.misdirected;
                } else {
                    outbox_.send_on_stream(id, proto::Ack{ping->seq});
                }
                return true;
            }
            continue;
        }

        // on_stream_reply passes an outbound id only while it is still in requests_, so at() finds
        // it.
        const PendingRequest request = requests_.at(id);
        if (const auto* state = std::get_if<proto::PushPullState>(&*m); state && request.kind != RequestKind::TcpPing) {
            merge_state(state->entries, budget);
            const std::uint64_t window_ms = replay_.window_ms();
            // With a 5000 ms window, a request stamped 1000 answered at 9000 differs by 8000 and
            // is sent again, once, since `resent` stops a second repeat. A peer clock behind ours
            // gives 0 through sat_sub.
            if (is_fresh(verdict) && !request.resent && sat_sub(stamp_ms, request.clock_stamp_ms) > window_ms) {
                // Our stamp was far behind the peer's clock, so the peer may
                // have taken our request for a replay and answered with
                // itself alone: ask once more now that our clock caught up.
                PendingRequest again = request;
                again.resent = true;
                // The old stream closes as settled, so no failure is counted. A join try stays in
                // flight under the new request.
                start_exchange(request.peer, again, request.kind == RequestKind::JoinAttempt);
                return true;
            }
            ++stats_.push_pulls;
            if (request.kind == RequestKind::JoinAttempt)
                join_attempt_done(request.join_id, request.attempt_index, true);
            return true;
        }
        if (const auto* ack = std::get_if<proto::Ack>(&*m);
            ack && request.kind == RequestKind::TcpPing && ack->seq == request.probe_seq) {
            if (probe_.in_flight() && probe_.seq == ack->seq && !probe_.acked) {
                probe_.acked = true;
                ++stats_.tcp_ping_acks;
            }
            return true;
        }
    }
    // No settling message was found, so an outbound request counts as failed when fail_request
    // closes it.
    return false;
}

}  // namespace corvane::core
