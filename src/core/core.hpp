// The membership core: a protocol state machine driven only by calls
// (datagrams, stream replies, commands, due timers) that answers with queued
// effects; no sockets, clock or threads of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "core/io_records.hpp"
#include "core/member_table.hpp"
#include "core/outbox.hpp"
#include "core/replay_window.hpp"
#include "core/rng.hpp"
#include "core/suspicion.hpp"

namespace corvane::core {

// The probe in flight, if any.
struct ProbeState {
    enum class Status : std::uint8_t { Idle, AwaitingAck, AwaitingTcpPing };
    Status status = Status::Idle;
    std::uint64_t request_id = 0;  // the TCP ping's stream request
    Bytes target;
    SocketAddress address;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
    std::uint32_t seq = 0;
    Nanos ack_deadline = 0;
    std::uint32_t expected_nacks = 0;
    std::uint32_t nacks = 0;
    bool indirect_done = false;
    bool acked = false;

    bool in_flight() const noexcept { return status != Status::Idle; }
};

// What the node remembers while it probes a member for another node.
struct RelayEntry {
    std::optional<Nanos> nack_deadline;
    SocketAddress requester;
    Nanos expiry = 0;
    std::uint32_t requester_seq = 0;
};

enum class RequestKind : std::uint32_t { JoinAttempt = 0, PushPull = 1, TcpPing = 2 };

// An outbound stream request in flight.
struct PendingRequest {
    RequestKind kind = RequestKind::PushPull;
    std::uint64_t join_id = 0;
    std::uint64_t attempt_index = 0;
    std::uint32_t probe_seq = 0;
    SocketAddress peer;
    Nanos deadline = 0;
    std::uint64_t clock_stamp_ms = 0;
    bool resent = false;
};

struct JoinAttempt {
    enum class Status : std::uint32_t { InFlight = 0, Waiting = 1, Done = 2, GaveUp = 3 };
    Status status = Status::InFlight;
    Nanos next_try = 0;
    SocketAddress seed;
    std::uint32_t tries = 1;
};

struct JoinRecord {
    std::vector<JoinAttempt> attempts;
    std::uint64_t successes = 0;
};

struct CoreTestAccess;

// The protocol state machine of one node. It owns no socket, task or clock:
// every entry point takes the current protocol time, runs to completion and
// leaves its results behind as effects (what to do in the world) and outputs
// (events and command replies), and in the counters.
//
// The calling contract of a shell that drives it:
// - After every entry point, take every effect out with next_effect() and
//   every output with next_output() until each gives nothing, before the
//   next call. Effects are carried out in the order they come.
// - Call on_tick() when next_deadline() has come; it may come earlier after
//   any entry point, so read it again after each.
// - Time never goes back: each call's `now` is at or after the previous
//   one. An earlier time is taken as the latest time seen.
// - One thread at a time: the core has no locks and calls nobody back.
class Core {
public:
    // The seeds come from the operating system's random source; the caller
    // wipes its copy of the keystream seed afterwards.
    static Result<std::unique_ptr<Core>, ConfigError> create(CoreConfig config, LocalIdentity identity, Nanos now,
                                                             std::uint64_t seed,
                                                             std::span<const std::uint8_t, 32> keystream_seed);

    // Entry points.
    void on_tick(Nanos now);
    void on_datagram(Nanos now, const SocketAddress& sender, ByteView bytes);
    void on_stream_reply(Nanos now, StreamId id, StreamReply reply);
    std::uint64_t on_command(Nanos now, CoreCommand command);
    // A stream's first frame that its connection refused before the core
    // saw it: counted like a packet the codec refused.
    void count_rejected_stream(const proto::PacketError& e) noexcept { count_open_failure(e); }

    // The earliest time at which on_tick has work to do.
    Nanos next_deadline() const noexcept;

    // What the last steps left behind, oldest first; nothing once drained.
    std::optional<Effect> next_effect();
    std::optional<CoreOutput> next_output();

    // Reads for the network node.
    std::vector<proto::KeyId> key_ids() const;
    proto::KeyringView keyring_view() const;
    std::vector<MemberInfo> member_infos() const;
    const Member& local() const noexcept { return local_; }
    const MemberTable& table() const noexcept { return table_; }
    const Stats& stats() const noexcept { return stats_; }
    std::uint32_t local_health() const noexcept { return local_health_; }
    const CoreConfig& config() const noexcept { return config_; }
    Nanos now() const noexcept { return now_; }

    // Reads for tests and the simulator.
    const BroadcastQueue& broadcasts() const noexcept { return outbox_.broadcasts(); }
    const ProbeState& probe() const noexcept { return probe_; }
    const ReplayWindow& replay() const noexcept { return replay_; }
    const std::map<Bytes, Suspicion, BytesLess>& suspicions() const noexcept { return suspicions_; }
    std::uint64_t clock_ms() const noexcept { return outbox_.clock_ms(); }
    bool joined() const noexcept { return joined_; }
    Nanos next_probe_tick() const noexcept { return next_probe_tick_; }
    Nanos gossip_deadline() const noexcept { return gossip_deadline_; }
    std::optional<Nanos> push_pull_deadline() const noexcept { return push_pull_deadline_; }
    std::optional<Nanos> reconnect_deadline() const noexcept { return reconnect_deadline_; }

private:
    // Unit tests and benchmarks reach the datagram assembly and the queues
    // through this, defined beside them.
    friend struct CoreTestAccess;

    Core(CoreConfig config, LocalIdentity identity, proto::Codec codec, Nanos now, std::uint64_t seed,
         std::span<const std::uint8_t, 32> keystream_seed);

    // Datagram assembly, used by every sender in the core.
    std::uint32_t transmit_limit() const noexcept;
    bool send_datagram(const SocketAddress& to, bool dest_live, std::span<const proto::Message> messages,
                       bool piggyback, std::uint32_t limit);
    bool may_send_to(const SocketAddress& to) const noexcept;
    void queue_broadcast(MemberUpdate update, bool only_live);
    void gossip(Nanos now);
    MemberUpdate own_alive() const;

    // Clock and replay protection.
    void advance_clock(Nanos t);
    ReplayVerdict replay_check(ByteView packet) const noexcept;
    // False for a nonce seen before, which it counts in replays_dropped.
    bool replay_insert(const ReplayVerdict& verdict);
    static bool is_stale(const ReplayVerdict& v) noexcept;
    static bool is_future(const ReplayVerdict& v) noexcept;
    static bool is_fresh(const ReplayVerdict& v) noexcept;
    void count_open_failure(const proto::PacketError& e) noexcept;
    bool is_local_address(const SocketAddress& a) const noexcept;

    // Member rules.
    void on_alive(const proto::MemberRecord& record, std::uint64_t& budget);
    void on_suspect(const proto::Suspect& message);
    void on_dead(const proto::Dead& message);
    void refute(std::uint32_t incarnation, std::uint64_t generation);
    void take_generation_past(std::uint32_t incarnation, std::uint64_t generation);
    void take_incarnation_past(std::uint32_t incarnation);
    // Marks `member` suspect at `incarnation` with fresh timeouts, confirmed
    // by `accuser` when one is named; a member that was alive is counted and
    // reported.
    void start_suspicion(Member& member, std::uint32_t incarnation, std::optional<ByteView> accuser);
    void queue_own_alive() { queue_broadcast(own_alive(), false); }
    bool has_left() const noexcept { return local_.state == MemberState::Left; }
    std::uint64_t cluster_size() const noexcept { return sat_add(table_.live(), 1); }
    void raise_local_health(std::uint64_t by) noexcept;
    SuspicionSettings suspicion_settings() const noexcept {
        return {config_.probe_interval, config_.suspicion_mult, config_.suspicion_max_mult,
                config_.expected_confirmations, config_.dynamic_suspicion};
    }
    void emit(CoreOutput output) { outputs_.push_back(std::move(output)); }

    // Datagram intake.
    void handle_message(const proto::Message& message, std::uint64_t& budget);
    void handle_ping(const proto::Ping& ping);
    void handle_indirect_ping(const proto::IndirectPing& request);
    void handle_ack(std::uint32_t seq);
    bool is_live_member(ByteView name) const noexcept;

    // Streams.
    std::uint64_t open_request(const SocketAddress& peer, PendingRequest request);
    void fail_request(std::uint64_t id, bool settled);
    void count_request_failure(const PendingRequest& request);
    bool send_state(StreamId id, bool join, bool with_members);
    void merge_state(proto::PushPullEntries entries, std::uint64_t& budget);
    bool handle_stream_frame(StreamId id, ByteView frame);
    bool start_exchange(const SocketAddress& peer, PendingRequest request, bool join);

    // Commands.
    void command_join(std::uint64_t seq, std::vector<SocketAddress> seeds);
    void command_leave(std::uint64_t seq);
    void command_set_meta(std::uint64_t seq, Bytes meta);
    void reply(std::uint64_t seq, ReplyResult result, std::uint64_t value = 0) {
        emit(output::Reply{seq, result, value});
    }
    void refuse(std::uint64_t seq, RefusalDetail detail) {
        reply(seq, ReplyResult::Refused, static_cast<std::uint64_t>(detail));
    }
    void join_attempt_done(std::uint64_t join_id, std::uint64_t index, bool success);
    void start_join_try(std::uint64_t join_id, std::uint64_t index);
    void check_leave_done();

    // The probe cycle.
    void send_due_nacks();
    void run_indirect_phase();
    void end_probe_period();
    void reap();
    void start_next_probe();
    void expire_suspicions();
    void expire_requests();
    void retry_joins();
    void periodic_exchange(std::optional<Nanos>& deadline, Duration interval, bool dead_partners);
    Nanos stretched(Duration d) const noexcept;

    CoreConfig config_;
    LocalIdentity identity_;
    Member local_;
    MemberTable table_;
    ProbeState probe_;
    std::uint32_t probe_seq_ = 0;
    Nanos next_probe_tick_ = 0;
    std::uint32_t local_health_ = 0;
    std::map<std::uint32_t, RelayEntry> relays_;
    std::map<Bytes, Suspicion, BytesLess> suspicions_;
    Nanos gossip_deadline_ = 0;
    std::optional<Nanos> push_pull_deadline_;
    std::optional<Nanos> reconnect_deadline_;
    std::map<std::uint64_t, PendingRequest> requests_;
    std::uint64_t next_request_id_ = 0;
    std::map<std::uint64_t, JoinRecord> joins_;
    std::optional<std::uint64_t> pending_leave_;
    bool joined_ = false;
    Nanos now_;
    Rng rng_;
    ReplayWindow replay_;
    Outbox outbox_;
    std::deque<CoreOutput> outputs_;
    std::uint64_t command_seq_ = 0;
    Stats stats_;
    Bytes rx_buffer_;
    std::vector<SocketAddress> announced_;
};

}  // namespace corvane::core
