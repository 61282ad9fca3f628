// The timer step: relay Nacks, the SWIM probe cycle with local health,
// reaping, suspicion expiry, request timeouts, join retries, periodic
// push-pull, gossip and the end of a leave, in that order.
#include <algorithm>

#include "core/core.hpp"

namespace corvane::core {

namespace {

// Deadlines of the periodic timers move on by whole periods past `now`, so
// a node that was stopped for a while runs a missed timer once, not once
// per missed period.
Nanos next_period(Nanos deadline, Nanos now, Nanos interval) noexcept {
    // The result is the first deadline strictly after `now`: with deadline 100, now 350 and
    // interval 100, (350 - 100) / 100 + 1 = 3 periods gives 400. When `now` equals the deadline it
    // moves on by exactly one interval. The period count is capped at UINT32_MAX before the
    // saturating multiply.
    const std::uint64_t periods = std::min<std::uint64_t>(sat_sub(now, deadline) / interval + 1, UINT32_MAX);
    return sat_add(deadline, sat_mul(interval, periods));
}

}  // namespace

// Local health stretches a duration by (health + 1): at health 0 it is unchanged, and at health 2
// a 1 s timeout becomes 3 s.
Nanos Core::stretched(Duration d) const noexcept {
    // The factor is computed in 64 bits: local_health + 1 cannot wrap.
    const std::uint64_t factor = std::min<std::uint64_t>(std::uint64_t{local_health_} + 1, UINT32_MAX);
    return sat_mul(d.as_nanos(), factor);
}

// The clock advances first so that every step of this tick sees the same now_. The indirect phase
// runs before the period check because it does nothing once now_ has reached next_probe_tick_. The
// next tick is set after end_probe_period has updated local health, so the new health already
// stretches the coming period.
void Core::on_tick(Nanos now) {
    advance_clock(now);
    send_due_nacks();
    run_indirect_phase();
    if (now_ >= next_probe_tick_) {
        end_probe_period();
        reap();
        // This is measured from now_ and not stepped by whole periods, because each period's
        // length depends on the health at its start.
        next_probe_tick_ = sat_add(now_, stretched(config_.probe_interval));
        // Once the node has left, periods still end and reaping goes on, but no new probe is sent.
        if (!has_left()) start_next_probe();
    }
    expire_suspicions();
    expire_requests();
    retry_joins();
    periodic_exchange(push_pull_deadline_, config_.push_pull_interval, false);
    periodic_exchange(reconnect_deadline_, config_.reconnect_interval, true);
    if (now_ >= gossip_deadline_) {
        gossip(now_);
        gossip_deadline_ = next_period(gossip_deadline_, now_, config_.gossip_interval.as_nanos());
    }
    check_leave_done();
}

// Each relay whose Nack deadline has passed has that deadline cleared, so it sends at most one
// Nack. Entries past their expiry are erased in the same pass. Due entries are copied out before
// erasing, so an entry that is both due and expired still gets its Nack, and all sends happen
// after relays_ is no longer being walked.
void Core::send_due_nacks() {
    std::vector<RelayEntry> due;
    for (auto it = relays_.begin(); it != relays_.end();) {
        RelayEntry& entry = it->second;
        if (entry.nack_deadline && *entry.nack_deadline <= now_) {
            entry.nack_deadline.reset();
            due.push_back(entry);
        }
        it = entry.expiry <= now_ ? relays_.erase(it) : std::next(it);
    }
    for (const auto& entry : due) {
        const proto::Message nack = proto::Nack{entry.requester_seq};
        send_datagram(entry.requester, false, std::span(&nack, 1), false, transmit_limit());
    }
}

// This runs once per probe: after the ack deadline passes with no ack, and before the period ends.
void Core::run_indirect_phase() {
    if (!probe_.in_flight() || probe_.acked || probe_.indirect_done || now_ < probe_.ack_deadline ||
        now_ >= next_probe_tick_)
        return;
    probe_.indirect_done = true;
    // The Alive members in name order, less the target.
    const Member* const target = table_.find(probe_.target);
    // choose draws only Alive members, so the target needs excluding only when it is present and
    // Alive. Otherwise the span is empty.
    const std::size_t skip = target && target->state == MemberState::Alive ? 1 : 0;
    const auto helpers = table_.choose(kAliveOnly, config_.indirect_checks, rng_, std::span(&target, skip));
    const std::size_t k = helpers.size();

    const std::uint32_t limit = transmit_limit();
    const proto::Message request =
        proto::IndirectPing{probe_.seq, probe_.target, probe_.address, local_.address, config_.nacks};
    for (const Member* helper : helpers) {
        send_datagram(helper->address, true, std::span(&request, 1), true, limit);
        ++stats_.indirect_probes;
    }
    // Nacks are expected from the helpers actually asked, which can be fewer than indirect_checks
    // when few members are Alive.
    probe_.expected_nacks = static_cast<std::uint32_t>(std::min<std::uint64_t>(k, UINT32_MAX));

    // The stream ping's request id is kept with the AwaitingTcpPing status so that
    // end_probe_period can close the stream if it is still open.
    if (config_.tcp_fallback_ping) {
        PendingRequest tcp;
        tcp.kind = RequestKind::TcpPing;
        tcp.probe_seq = probe_.seq;
        const std::uint64_t id = open_request(probe_.address, tcp);
        outbox_.send_on_stream(id, proto::Ping{probe_.seq, probe_.target, local_.name, local_.address});
        ++stats_.tcp_pings;
        probe_.status = ProbeState::Status::AwaitingTcpPing;
        probe_.request_id = id;
    }
}

// probe_ is reset first and the ended copy is examined. With an ack, health drops by one and is
// clamped to awareness_max. Without one, health rises by the missed Nacks: 3 helpers and 1 Nack
// raise it by 2, and all Nacks received gives 0. Without Nacks or helpers it rises by 1. The
// suspicion carries the incarnation and generation recorded when the probe started.
void Core::end_probe_period() {
    const ProbeState ended = std::exchange(probe_, ProbeState{});
    if (ended.status == ProbeState::Status::AwaitingTcpPing && requests_.erase(ended.request_id) > 0)
        outbox_.push(effect::CloseStream{ended.request_id});
    if (!ended.in_flight()) return;
    if (ended.acked) {
        if (config_.local_health) {
            if (local_health_ > 0) --local_health_;
            local_health_ = std::min(local_health_, config_.awareness_max);
        }
        return;
    }
    ++stats_.probes_failed;
    if (config_.nacks && ended.expected_nacks > 0) {
        const std::uint32_t missed = ended.expected_nacks > ended.nacks ? ended.expected_nacks - ended.nacks : 0;
        stats_.missed_nacks += missed;
        raise_local_health(missed);
    } else {
        raise_local_health(1);
    }
    on_suspect(proto::Suspect{ended.incarnation, ended.target, local_.name, ended.generation});
}

// Dead and Left members are removed once their state is older than the larger of dead_reclaim and
// the replay window.
void Core::reap() { table_.reap(now_, std::max(config_.dead_reclaim, replay_.window()).as_nanos()); }

// With the buddy system a Suspect target gets its suspicion in the same datagram as the Ping.
// Sequence numbers are pre-incremented, so the first probe uses 1.
void Core::start_next_probe() {
    const Member* next = table_.next_probe_target(rng_);
    if (!next) return;
    const Member& target = *next;
    const std::uint32_t seq = ++probe_seq_;
    std::vector<proto::Message> messages;
    if (target.state == MemberState::Suspect && config_.buddy_system)
        messages.push_back(proto::Suspect{target.incarnation, target.name, local_.name, target.generation});
    messages.push_back(proto::Ping{seq, target.name, local_.name, local_.address});
    send_datagram(target.address, true, messages, true, transmit_limit());
    ++stats_.probes_sent;

    probe_.status = ProbeState::Status::AwaitingAck;
    probe_.target = target.name;
    probe_.address = target.address;
    probe_.generation = target.generation;
    probe_.incarnation = target.incarnation;
    probe_.seq = seq;
    probe_.ack_deadline = sat_add(now_, stretched(config_.probe_timeout));
    probe_.expected_nacks = 0;
    probe_.nacks = 0;
    probe_.indirect_done = false;
    probe_.acked = false;
}

// Names are gathered before erasing. A member that is gone or no longer Suspect only loses its
// suspicion entry and is not declared dead.
void Core::expire_suspicions() {
    std::vector<Bytes> due;
    for (const auto& [name, suspicion] : suspicions_)
        if (suspicion.deadline() <= now_) due.push_back(name);
    for (const auto& name : due) {
        suspicions_.erase(name);
        const Member* member = table_.find(name);
        if (member && member->state == MemberState::Suspect)
            on_dead(proto::Dead{member->incarnation, member->name, local_.name, member->generation});
    }
}

// Ids are gathered first so that requests_ is not being walked while requests are failed.
void Core::expire_requests() {
    std::vector<std::uint64_t> due;
    for (const auto& [id, request] : requests_)
        if (request.deadline <= now_) due.push_back(id);
    for (const auto id : due) fail_request(id, false);
}

// Joins that already have a success are not retried. Each due attempt becomes InFlight with its
// try count saturating at UINT32_MAX, and tries start only after the walk.
void Core::retry_joins() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> due;
    for (auto& [join_id, join] : joins_) {
        if (join.successes > 0) continue;
        for (std::uint64_t i = 0; i < join.attempts.size(); ++i) {
            JoinAttempt& a = join.attempts[i];
            if (a.status == JoinAttempt::Status::Waiting && a.next_try <= now_) {
                a.status = JoinAttempt::Status::InFlight;
                if (a.tries != UINT32_MAX) ++a.tries;
                due.emplace_back(join_id, i);
            }
        }
    }
    for (const auto& [join_id, index] : due) start_join_try(join_id, index);
}

// An unset deadline turns the timer off. The deadline advances before the leave check, so after a
// leave it does not fire on every tick. The reconnect timer picks one Dead member and push-pull
// picks one live member.
void Core::periodic_exchange(std::optional<Nanos>& deadline, Duration interval, bool dead_partners) {
    if (!deadline || now_ < *deadline) return;
    deadline = next_period(*deadline, now_, interval.as_nanos());
    if (has_left()) return;
    const StateSet states = dead_partners ? kDeadOnly : kLiveStates;
    const auto partner = table_.choose(states, 1, rng_);
    if (partner.empty()) return;
    start_exchange(partner[0]->address, PendingRequest{}, false);
}

}  // namespace corvane::core
