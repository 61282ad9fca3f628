// Commands from the network node: join, leave, metadata and keys. Every
// command is finished by exactly one Reply carrying its number.
#include <algorithm>

#include "core/core.hpp"

namespace corvane::core {

// Each command takes the current counter value as its number, and that number is returned and
// carried by its Reply. A Join is answered later, when its attempts settle, so the caller matches
// the eventual reply by this value.
std::uint64_t Core::on_command(Nanos now, CoreCommand command) {
    advance_clock(now);
    const std::uint64_t seq = command_seq_++;
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Join>) {
                command_join(seq, std::move(c.seeds));
            } else if constexpr (std::is_same_v<T, command::Leave>) {
                command_leave(seq);
            } else if constexpr (std::is_same_v<T, command::SetMeta>) {
                command_set_meta(seq, std::move(c.meta));
            } else {
                Status<proto::KeyringOpError> outcome;
                // For each T only the matching keyring call is compiled in, so `outcome` is
                // assigned once by the one call that applies.
                if constexpr (std::is_same_v<T, command::InstallKey>)
                    outcome = outbox_.codec().install_key(std::move(c.key));
                if constexpr (std::is_same_v<T, command::UseKey>) outcome = outbox_.codec().use_key(c.key);
                if constexpr (std::is_same_v<T, command::RemoveKey>) outcome = outbox_.codec().remove_key(c.key);
                if (outcome.ok()) {
                    reply(seq, ReplyResult::Done);
                    return;
                }
                // Each keyring error maps to exactly one refusal detail.
                switch (outcome.error()) {
                    case proto::KeyringOpError::NotEncrypted:
                        refuse(seq, RefusalDetail::NotEncrypted);
                        break;
                    case proto::KeyringOpError::NotInstalled:
                        refuse(seq, RefusalDetail::KeyNotInstalled);
                        break;
                    case proto::KeyringOpError::InUse:
                        refuse(seq, RefusalDetail::KeyInUse);
                        break;
                    case proto::KeyringOpError::LastKey:
                        refuse(seq, RefusalDetail::LastKey);
                        break;
                }
            }
        },
        command);
    // The command, and a key it carried, is destroyed here: keys wipe
    // themselves.
    return seq;
}

// A node that has left cannot join again. Seeds lose the node's own addresses and repeats. For
// example, {A, self, A, B} becomes two attempts, A then B. If nothing is left, including an empty
// list, the command is answered at once as Joined with 0.
void Core::command_join(std::uint64_t seq, std::vector<SocketAddress> seeds) {
    if (has_left()) {
        refuse(seq, RefusalDetail::Left);
        return;
    }
    // A linear search keeps first-seen order, so each attempt's index follows the seed order.
    std::vector<SocketAddress> unique;
    for (const auto& s : seeds) {
        if (is_local_address(s)) continue;
        if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    }
    if (unique.empty()) {
        reply(seq, ReplyResult::Joined, 0);
        return;
    }
    JoinRecord record;
    // Every attempt starts InFlight, with a try count of 1 for the try started just below.
    for (const auto& s : unique) record.attempts.push_back({JoinAttempt::Status::InFlight, 0, s, 1});
    // The record is stored before any try starts. A try whose state cannot be sent fails at once
    // through fail_request into join_attempt_done, which must find the record.
    joins_.insert_or_assign(seq, std::move(record));
    for (std::uint64_t i = 0; i < unique.size(); ++i) start_join_try(seq, i);
}

void Core::start_join_try(std::uint64_t join_id, std::uint64_t index) {
    const auto it = joins_.find(join_id);
    // A join dropped by a leave or already answered makes a late retry a no-op.
    if (it == joins_.end() || index >= it->second.attempts.size()) return;
    PendingRequest request;
    request.kind = RequestKind::JoinAttempt;
    request.join_id = join_id;
    request.attempt_index = index;
    start_exchange(it->second.attempts[index].seed, request, true);
}

// Records one attempt's result, then decides whether the whole join is finished. With `tries`
// below join_retries, a failure waits probe_interval × 2^(tries−1): one interval after the first
// try and two after the second. The shift is capped at 16.
void Core::join_attempt_done(std::uint64_t join_id, std::uint64_t index, bool success) {
    const auto it = joins_.find(join_id);
    if (it == joins_.end() || index >= it->second.attempts.size()) return;
    JoinRecord& join = it->second;
    JoinAttempt& attempt = join.attempts[index];
    if (success) {
        attempt.status = JoinAttempt::Status::Done;
        ++join.successes;
        joined_ = true;
    } else if (attempt.tries < config_.join_retries) {
        attempt.status = JoinAttempt::Status::Waiting;
        // `tries` starts at 1, so subtracting one cannot underflow. sat_mul and sat_add keep a
        // large interval from wrapping.
        const std::uint32_t doublings = std::min<std::uint32_t>(attempt.tries - 1, 16);
        attempt.next_try = sat_add(now_, sat_mul(config_.probe_interval.as_nanos(), std::uint64_t{1} << doublings));
    } else {
        attempt.status = JoinAttempt::Status::GaveUp;
    }

    bool in_flight = false, waiting = false;
    for (const auto& a : join.attempts) {
        in_flight |= a.status == JoinAttempt::Status::InFlight;
        waiting |= a.status == JoinAttempt::Status::Waiting;
    }
    // While any try is still in flight, the join stays open and gets no reply yet.
    if (in_flight) return;
    // One success is enough once nothing is in flight. Attempts still waiting to retry are
    // discarded with the record. For example, one Done and one Waiting replies Joined with 1.
    if (join.successes > 0) {
        const std::uint64_t joined = join.successes;
        joins_.erase(it);
        reply(join_id, ReplyResult::Joined, joined);
    } else if (!waiting) {
        joins_.erase(it);
        refuse(join_id, RefusalDetail::JoinFailed);
    }
}

// A second Leave is simply Done. The Dead update names the node as both member and accuser, which
// on_dead reads as a leave. It is queued for live members only and gossiped at once.
void Core::command_leave(std::uint64_t seq) {
    if (has_left()) {
        reply(seq, ReplyResult::Done);
        return;
    }
    local_.state = MemberState::Left;
    local_.state_changed = now_;
    queue_broadcast(update::Dead{local_.name, local_.name, local_.generation, local_.incarnation}, true);
    gossip(now_);

    const ProbeState cancelled = std::exchange(probe_, ProbeState{});
    // Only a probe awaiting a TCP ping owns a stream. The erase check avoids closing a stream
    // whose request is already gone.
    if (cancelled.status == ProbeState::Status::AwaitingTcpPing && requests_.erase(cancelled.request_id) > 0)
        outbox_.push(effect::CloseStream{cancelled.request_id});

    // Each pending join still gets its single reply, as a Left refusal.
    const auto dropped = std::exchange(joins_, {});
    for (const auto& [join_id, record] : dropped) refuse(join_id, RefusalDetail::Left);

    // The reply is deferred until check_leave_done finds the leave has spread.
    pending_leave_ = seq;
    check_leave_done();
}

void Core::check_leave_done() {
    if (!pending_leave_) return;
    // Done is sent once no live member remains or the node's own entry is no longer in the
    // broadcast queue. The datagram and stream handlers call this after each step.
    if (table_.live() != 0 && outbox_.broadcasts().contains(local_.name)) return;
    const std::uint64_t seq = *pending_leave_;
    pending_leave_.reset();
    reply(seq, ReplyResult::Done);
}

void Core::command_set_meta(std::uint64_t seq, Bytes meta) {
    if (has_left()) {
        refuse(seq, RefusalDetail::Left);
        return;
    }
    // The size check comes before any change, so a refused SetMeta leaves the node untouched.
    if (meta.size() > config_.max_meta_bytes) {
        refuse(seq, RefusalDetail::MetaTooLarge);
        return;
    }
    // Copied into identity_ before `meta` is moved into local_.
    identity_.meta = meta;
    local_.meta = std::move(meta);
    // Peers accept an Alive about an existing member only at a newer incarnation, so the bump is
    // what carries the new metadata.
    ++local_.incarnation;
    queue_own_alive();
    reply(seq, ReplyResult::Done);
}

}  // namespace corvane::core
