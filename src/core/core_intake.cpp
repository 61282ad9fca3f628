// One received datagram: size, replay and opening checks, then each message
// in its order.
#include "core/core.hpp"
#include "core/lookahead_reader.hpp"

namespace corvane::core {

void Core::count_open_failure(const proto::PacketError& e) noexcept {
    // Unknown key ids and failed authentication count as decrypt failures. Every other packet
    // error counts as a decode error.
    if (e.kind == proto::PacketErrorKind::UnknownKeyId || e.kind == proto::PacketErrorKind::AuthFailed)
        ++stats_.decrypt_failures;
    else
        ++stats_.decode_errors;
}

bool Core::is_live_member(ByteView name) const noexcept {
    // Unknown names count as not live.
    const Member* m = table_.find(name);
    return m && is_live(m->state);
}

namespace {

// Gives the member name a message updates, so the lookahead reader can find the member ahead of
// handling. Pings, acks and nacks yield none.
std::optional<ByteView> updated_member(const proto::Message& m) noexcept {
    if (const auto* a = std::get_if<proto::Alive>(&m)) return a->record.name;
    if (const auto* s = std::get_if<proto::Suspect>(&m)) return s->member;
    if (const auto* d = std::get_if<proto::Dead>(&m)) return d->member;
    return std::nullopt;
}

}  // namespace

// The sender argument is unused: replies go to addresses carried inside the messages.
void Core::on_datagram(Nanos now, const SocketAddress& /*sender*/, ByteView bytes) {
    advance_clock(now);
    if (bytes.size() > config_.udp_max_payload) {
        ++stats_.decode_errors;
        return;
    }
    const ReplayVerdict verdict = replay_check(bytes);
    // Stale and future datagrams are dropped before any opening work.
    if (is_stale(verdict) || is_future(verdict)) {
        ++stats_.replays_dropped;
        return;
    }

    rx_buffer_.assign(bytes.begin(), bytes.end());
    auto opened = outbox_.codec().open(proto::PacketKind::Datagram, rx_buffer_);
    if (!opened) {
        count_open_failure(opened.error());
    } else if (replay_insert(verdict)) {
        ++stats_.packets_received;
        // One budget per packet, decremented by on_alive, caps how many unknown members this
        // datagram can add.
        std::uint64_t budget = config_.max_new_members_per_packet;
        // In plaintext, every Alive address is gathered in a first walk over a copy of the
        // payload. A Ping earlier in the same datagram may then be answered to an address
        // announced later in it.
        if (!outbox_.codec().encrypted()) {
            proto::ValidatedPayload walk = *opened;
            while (auto m = walk.next())
                if (const auto* alive = std::get_if<proto::Alive>(&*m)) announced_.push_back(alive->record.address);
        }
        // A datagram mostly carries updates about members, which touch the
        // table and replace queued broadcasts.
        LookaheadReader walk(*opened, table_, &outbox_.broadcasts(), updated_member);
        while (auto m = walk.next()) handle_message(*m, budget);
    }
    // Cleared on every path, so announced addresses are allowed only while their own datagram is
    // handled.
    announced_.clear();
    // Handling may have retired the node's own broadcast or left no live member, finishing a
    // pending leave.
    check_leave_done();
}

void Core::handle_message(const proto::Message& message, std::uint64_t& budget) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, proto::Ping>) {
                handle_ping(m);
            } else if constexpr (std::is_same_v<T, proto::IndirectPing>) {
                handle_indirect_ping(m);
            } else if constexpr (std::is_same_v<T, proto::Ack>) {
                handle_ack(m.seq);
            } else if constexpr (std::is_same_v<T, proto::Nack>) {
                // A nack counts only for the probe now in flight with the same seq, and the count
                // stops at UINT32_MAX.
                if (probe_.in_flight() && probe_.seq == m.seq && probe_.nacks != UINT32_MAX) ++probe_.nacks;
            } else if constexpr (std::is_same_v<T, proto::Alive>) {
                on_alive(m.record, budget);
            } else if constexpr (std::is_same_v<T, proto::Suspect>) {
                on_suspect(m);
            } else if constexpr (std::is_same_v<T, proto::Dead>) {
                on_dead(m);
            }
            // A PushPullState belongs on streams.
        },
        message);
}

// A ping for another name is counted and dropped. The Ack goes to the source address in the ping,
// and `dest_live` only affects how piggybacked broadcasts are counted.
void Core::handle_ping(const proto::Ping& ping) {
    if (!proto::bytes_equal(ping.target, local_.name)) {
        ++stats_.misdirected;
        return;
    }
    const proto::Message ack = proto::Ack{ping.seq};
    send_datagram(ping.source_addr, is_live_member(ping.source), std::span(&ack, 1), true, transmit_limit());
}

void Core::handle_indirect_ping(const proto::IndirectPing& request) {
    if (!may_send_to(request.requester)) return;
    // A target known to have left is not pinged. The requester instead gets a Dead whose accuser
    // is the target itself, which on_dead treats as a leave.
    if (const Member* target = table_.find(request.target); target && target->state == MemberState::Left) {
        const proto::Message notice =
            proto::Dead{target->incarnation, request.target, request.target, target->generation};
        send_datagram(request.requester, false, std::span(&notice, 1), true, transmit_limit());
        return;
    }
    // The relay ping shares the counter with the node's own probes. An Ack bearing this seq is
    // matched in relays_ and forwarded.
    const std::uint32_t relay_seq = ++probe_seq_;
    const proto::Message ping = proto::Ping{relay_seq, request.target, local_.name, local_.address};
    send_datagram(request.target_addr, is_live_member(request.target), std::span(&ping, 1), true, transmit_limit());

    const Nanos timeout = config_.probe_timeout.as_nanos();
    // The margin is min(timeout, interval − timeout), and the nack deadline falls at four fifths
    // of it. With a 500 ms timeout and a 1 s interval, the margin is 500 ms and the deadline is
    // now + 400 ms. The 128-bit product cannot overflow before the division.
    const Nanos margin = std::min(timeout, sat_sub(config_.probe_interval.as_nanos(), timeout));
    RelayEntry entry;
    if (request.nack)
        entry.nack_deadline = sat_add(now_, static_cast<Nanos>((static_cast<unsigned __int128>(margin) * 4) / 5));
    entry.requester = request.requester;
    entry.expiry = sat_add(now_, timeout);
    entry.requester_seq = request.seq;
    relays_.insert_or_assign(relay_seq, entry);
}

void Core::handle_ack(std::uint32_t seq) {
    // An ack for the node's own probe is matched first.
    if (probe_.in_flight() && probe_.seq == seq) {
        probe_.acked = true;
        return;
    }
    const auto it = relays_.find(seq);
    if (it == relays_.end()) return;
    const RelayEntry entry = it->second;
    // The relay entry is erased before forwarding, so a duplicate Ack is ignored.
    relays_.erase(it);
    const proto::Message ack = proto::Ack{entry.requester_seq};
    send_datagram(entry.requester, false, std::span(&ack, 1), true, transmit_limit());
}

}  // namespace corvane::core
