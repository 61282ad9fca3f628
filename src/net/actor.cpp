/*
 * Runs the node's event loop: one Actor owns the protocol core and the sockets, sleeps on a Notify
 * that readiness waits, its timer and channel producers wake, and each turn feeds datagrams,
 * stream messages, accepted connections, commands and resolved seeds into the core. After each
 * core step it sends the queued effects, turns outputs into events and request answers, and
 * publishes the member list, events, counters and key views into the state readers share.
 * Connection tasks run on the same strand and report back through the stream channel. run_actor
 * runs the actor until a stop or until every command sender is gone, tears it down, and only then
 * signals completion.
 */
#include "net/actor.hpp"

#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/rejoin_seeds.hpp"
#include "net/error_is.hpp"
#include "net/fd.hpp"
#include "net/log.hpp"
#include "net/seed.hpp"
#include "net/sockaddr.hpp"
#include "proto/key.hpp"

namespace corvane::net {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr const char* kTarget = "corvane_net::actor";
// As large as any UDP payload in an IPv4 datagram, so one buffer serves every receive.
constexpr std::size_t kReceiveBuffer = 65'536;
// Caps the extra rounds per turn, so ticks, timers and commands still run while datagrams keep
// coming.
constexpr int kDrainRounds = 16'384;
// Pauses after an unexpected socket error, so a persistent error becomes one warning every pause
// instead of a busy loop.
constexpr auto kReceivePause = std::chrono::milliseconds(10);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// These errors are no reason to pause: the receive is retried at once.
bool skipped_receive_error(const std::error_code& ec) {
    return error_is(ec, asio::error::connection_refused) || error_is(ec, asio::error::connection_reset) ||
           error_is(ec, asio::error::interrupted);
}

bool would_block(const std::error_code& ec) {
    return error_is(ec, asio::error::would_block) || error_is(ec, asio::error::try_again);
}

// reply.value is cast to this enum unchecked, so a number outside it falls through to JoinFailed.
NodeError error_of_detail(core::RefusalDetail detail) {
    switch (detail) {
        case core::RefusalDetail::MetaTooLarge:
            return NodeErrorKind::MetaTooLarge;
        case core::RefusalDetail::JoinFailed:
            return NodeErrorKind::JoinFailed;
        case core::RefusalDetail::Left:
            return NodeErrorKind::Left;
        case core::RefusalDetail::NotEncrypted:
            return NodeErrorKind::NotEncrypted;
        case core::RefusalDetail::KeyNotInstalled:
            return NodeErrorKind::KeyNotInstalled;
        case core::RefusalDetail::KeyInUse:
            return NodeErrorKind::KeyInUse;
        case core::RefusalDetail::LastKey:
            return NodeErrorKind::LastKey;
    }
    return NodeErrorKind::JoinFailed;
}

// Each membership output becomes the event of the same kind, with its info moved rather than
// copied.
Event event_of(core::CoreOutput&& output) {
    return std::visit(
        [](auto&& o) -> Event {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, core::output::MemberJoined>) return event::MemberJoined{std::move(o.info)};
            if constexpr (std::is_same_v<T, core::output::MemberSuspect>)
                return event::MemberSuspect{std::move(o.info)};
            if constexpr (std::is_same_v<T, core::output::MemberRecovered>)
                return event::MemberRecovered{std::move(o.info)};
            if constexpr (std::is_same_v<T, core::output::MemberDead>) return event::MemberDead{std::move(o.info)};
            if constexpr (std::is_same_v<T, core::output::MemberLeft>) return event::MemberLeft{std::move(o.info)};
            if constexpr (std::is_same_v<T, core::output::MemberUpdated>)
                return event::MemberUpdated{std::move(o.info), std::move(o.previous_meta)};
            if constexpr (std::is_same_v<T, core::output::NameConflict>)
                return event::NameConflict{std::move(o.info), o.other};
            // Replies never get here.
            return event::EventsLost{0};
        },
        std::move(output));
}

// How the core answered a request, read once from its reply record so that
// nothing past this point handles the raw code and detail number.
namespace answer {
struct Succeeded {
    std::uint64_t joined = 0;  // seeds that answered a join; 0 otherwise
};
struct Refused {
    NodeError error;
};
}  // namespace answer
using Answer = std::variant<answer::Succeeded, answer::Refused>;

// A Refused reply carries its detail number in value, a Joined reply the count of seeds that
// answered; Done becomes Succeeded with joined left at 0.
Answer answer_of(const core::output::Reply& reply) {
    switch (reply.result) {
        case core::ReplyResult::Refused:
            return answer::Refused{error_of_detail(static_cast<core::RefusalDetail>(reply.value))};
        case core::ReplyResult::Joined:
            return answer::Succeeded{reply.value};
        case core::ReplyResult::Done:
            break;
    }
    return answer::Succeeded{};
}

struct JoinReply {
    OneshotSender<Result<std::uint64_t, NodeError>> tx;
};
struct PlainReply {
    OneshotSender<Done> tx;
};
struct KeyringReply {
    OneshotSender<Done> tx;
    proto::KeyId key_id;
    std::string_view word;
};
// A rejoin the actor started itself, with nobody waiting; alone only chooses the log line once it
// finishes.
struct RejoinOutcome {
    bool alone;
};
using PendingReply = std::variant<JoinReply, PlainReply, KeyringReply, RejoinOutcome>;

struct KeyringChange {
    core::CoreCommand command;
    proto::KeyId key_id;
    std::string_view word;
};

// The key id is taken before the key moves into the command; any op other than Install and Use is
// treated as a removal. The word goes into the log line once the change succeeds.
KeyringChange keyring_change_record(KeyringOp op, proto::Key key) {
    const proto::KeyId id = proto::key_id(key);
    switch (op) {
        case KeyringOp::Install:
            return {core::command::InstallKey{std::move(key)}, id, "installed"};
        case KeyringOp::Use:
            return {core::command::UseKey{std::move(key)}, id, "now encrypting with"};
        default:
            return {core::command::RemoveKey{std::move(key)}, id, "removed"};
    }
}

// The frame queue that feeds the connection's task, and the task's handle so the connection can be
// aborted.
struct Conn {
    ChannelSender<FrameItem> frames;
    TaskHandle task;
};

// Which readiness waits are armed; shared with their handlers, which may
// run after the actor is gone.
struct Armed {
    bool udp = false;
    bool accept = false;
    bool timer = false;
    // Each rearm bumps this, so the handler of a cancelled earlier wait can tell it is stale and
    // leaves timer alone.
    std::uint64_t timer_generation = 0;
};

class Actor {
public:
    // conn_settings_ reads settings_, which is declared before it and so already moved in.
    Actor(ActorParts p, Strand strand)
        : core_(std::move(p.core)),
          transport_(std::move(p.transport)),
          shared_(std::move(p.shared)),
          commands_(std::move(p.commands)),
          stream_(std::move(p.stream)),
          limiter_(std::move(p.limiter)),
          key_view_(std::move(p.key_view)),
          settings_(std::move(p.settings)),
          seeds_(std::move(p.seeds)),
          start_(p.start),
          rejoin_at_(p.first_rejoin),
          wake_(std::move(p.wake)),
          strand_(std::move(strand)),
          timer_(strand_),
          conn_settings_{settings_.max_stream_frame, settings_.tcp_timeout, settings_.tcp_header_timeout} {}

    // The order is the contract callers see. Subscriptions learn why the
    // events ended before anything else goes. The core goes next so its keys
    // are wiped as soon as nothing can step it, and the sockets with the
    // transport. The command channel closes before the connections, tasks
    // and replies are dropped: a caller told "closed" through a dropped reply
    // already finds the node reporting closed. Dropping the frame queues lets
    // each connection task end on its own; the abort then catches the ones
    // still waiting, and their limiter registrations go with them.
    ~Actor() {
        shared_->subscribers.close_all(reason);
        core_.reset();
        transport_.reset();
        commands_->close();
        stream_->close();
        conns_.clear();
        inbound_.clear();
        limiter_.reset();
        key_view_.reset();
        for (auto& t : tasks_) t.abort();
        tasks_.clear();
        replies_.clear();
        seeds_->close();
    }

    asio::awaitable<std::optional<OneshotSender<std::monostate>>> run();

    // Stays Normal unless run_actor sees an exception that is not an abort; the destructor passes
    // it to the subscribers.
    CloseReason reason = CloseReason::Normal;

private:
    using Finish = std::optional<std::optional<OneshotSender<std::monostate>>>;

    // Protocol time is nanoseconds since start_; at() turns a protocol time back into a
    // steady-clock instant, saturating.
    std::uint64_t now() const { return elapsed_ns(start_); }
    Instant at(std::uint64_t protocol_ns) const { return saturating_deadline(start_, protocol_ns); }
    void arm();
    bool take_datagram();
    bool take_stream_message();
    bool take_connection();
    Finish take_command(bool& worked);
    bool take_seeds();
    void on_datagram(std::size_t n, const udp::endpoint& from);
    void on_stream_message(StreamMessage message);
    void on_connection(tcp::socket socket, const proto::SocketAddress& peer);
    void on_command(Command command);
    void flush(bool after_tick);
    void take_step_outputs();
    void flush_datagrams();
    void carry_out_effects();
    void carry_out(core::Effect& effect);
    void open_stream(const SocketAddress& to, StreamId id);
    void send_to_stream(StreamId id, FrameItem item);
    struct Finished {
        PendingReply pending;
        Answer answer;
    };
    std::vector<Finished> take_outputs();
    void republish_members(bool after_tick);
    void publish_events();
    void answer_requests(std::vector<Finished>& finished);
    void on_accept_error(const std::string& error);
    void rejoin(std::vector<SocketAddress> addrs);
    void rejoin_timer();
    void publish_keys();
    void copy_stats();
    void reap_tasks();
    void send_datagram(const proto::Bytes& bytes, const SocketAddress& to);

    std::unique_ptr<core::Core> core_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<NodeShared> shared_;
    std::shared_ptr<Channel<Command>> commands_;
    std::shared_ptr<StreamChannel> stream_;
    std::unordered_map<StreamId, Conn> conns_;
    std::deque<std::pair<StreamId, IpAddress>> inbound_;
    std::shared_ptr<InboundLimiter> limiter_;
    std::shared_ptr<KeyViewCell> key_view_;
    std::vector<TaskHandle> tasks_;
    std::unordered_map<std::uint64_t, PendingReply> replies_;
    StreamSettings settings_;
    std::shared_ptr<SeedsChannel> seeds_;
    std::vector<Event> events_;
    // What datagrams of this turn finished, answered as their changes are
    // published.
    std::vector<Finished> finished_;
    // Set by a datagram step whose changes are not yet published; flush clears it.
    bool unpublished_ = false;
    Instant start_;
    // Protocol time of the next periodic rejoin; empty means none are scheduled.
    std::optional<std::uint64_t> rejoin_at_;
    std::optional<Instant> accept_paused_until_;
    std::optional<Instant> recv_paused_until_;
    // Counter for inbound stream ids, combined with the inbound bit so they cannot clash with the
    // core's outbound ids.
    std::uint64_t next_inbound_ = 0;
    // True from the start of a rejoin until its seeds are resolved and its Join is answered; the
    // timer skips rejoins meanwhile.
    bool rejoin_in_flight_ = false;

    std::shared_ptr<Notify> wake_;
    Strand strand_;
    asio::steady_timer timer_;
    std::shared_ptr<Armed> armed_ = std::make_shared<Armed>();
    // The deadline the pending timer wait targets, so an unchanged deadline does not rearm it.
    Instant armed_deadline_{};
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReceiveBuffer, 0);
    // The table version last published, compared against the core's to tell whether the member
    // list is stale.
    std::uint64_t published_table_version_ = 0;
    ConnSettings conn_settings_;
};

// The deadline is the earliest of the core's next deadline, the next rejoin and the end of either
// pause, so the timer wakes the loop in time to lift a pause. A paused source gets no readiness
// wait until run clears its pause.
void Actor::arm() {
    Instant deadline = at(core_->next_deadline());
    if (rejoin_at_) deadline = std::min(deadline, at(*rejoin_at_));
    if (accept_paused_until_) deadline = std::min(deadline, *accept_paused_until_);
    if (recv_paused_until_) deadline = std::min(deadline, *recv_paused_until_);

    const auto armed = armed_;
    const auto wake = wake_;
    if (!recv_paused_until_ && !armed->udp) {
        armed->udp = true;
        // The error code is ignored: any completion, including a cancellation, clears the flag and
        // wakes the loop so arm can register again. Handlers capture the shared Armed and Notify,
        // never this.
        transport_->udp.async_wait(udp::socket::wait_read, asio::bind_executor(strand_, [armed, wake](std::error_code) {
                                       armed->udp = false;
                                       wake->notify_one();
                                   }));
    }
    if (!accept_paused_until_ && !armed->accept) {
        armed->accept = true;
        transport_->tcp.async_wait(tcp::acceptor::wait_read,
                                   asio::bind_executor(strand_, [armed, wake](std::error_code) {
                                       armed->accept = false;
                                       wake->notify_one();
                                   }));
    }
    if (!armed->timer || deadline != armed_deadline_) {
        armed_deadline_ = deadline;
        const std::uint64_t generation = ++armed->timer_generation;
        armed->timer = true;
        // expires_at cancels the pending wait; that handler then sees an older generation and an
        // error, so it neither clears timer nor wakes the loop.
        timer_.expires_at(deadline);
        timer_.async_wait(asio::bind_executor(strand_, [armed, wake, generation](std::error_code ec) {
            if (generation == armed->timer_generation) armed->timer = false;
            if (!ec) wake->notify_one();
        }));
    }
}

// Each turn arms the waits, sleeps until woken, serves every source once, drains datagrams and
// stream messages, ticks the core when its deadline has passed, then handles rejoins and pauses.
asio::awaitable<std::optional<OneshotSender<std::monostate>>> Actor::run() {
    for (;;) {
        arm();
        co_await wake_->async_wait(asio::use_awaitable);

        // Every source is served once per turn, in order of preference, so a
        // flood on one of them cannot starve the others: a stop request gets
        // through however many datagrams arrive.
        bool worked = take_datagram();
        // The first datagram's changes are published before a command is served, so a request
        // answered this turn already sees them.
        flush_datagrams();
        worked |= take_stream_message();
        worked |= take_connection();
        if (auto finish = take_command(worked)) co_return std::move(*finish);
        worked |= take_seeds();

        // Alternates datagrams and stream messages until both are empty or the round cap is hit;
        // the datagrams' changes are published together afterwards.
        for (int round = 0; round < kDrainRounds; ++round) {
            const bool datagram = take_datagram();
            const bool message = take_stream_message();
            if (!datagram && !message) break;
            worked = true;
        }
        flush_datagrams();

        const std::uint64_t t = now();
        // flush(true) lets the member list be rebuilt when a tick changed only the member count.
        if (t >= core_->next_deadline()) {
            core_->on_tick(t);
            flush(true);
        }
        rejoin_timer();

        const Instant instant = Clock::now();
        // An expired pause is lifted here; the next arm() registers its readiness wait again.
        if (accept_paused_until_ && *accept_paused_until_ <= instant) accept_paused_until_.reset();
        if (recv_paused_until_ && *recv_paused_until_ <= instant) recv_paused_until_.reset();
        copy_stats();
        // Sources may hold more than one turn took; look again at once.
        if (worked) wake_->notify_one();
    }
}

bool Actor::take_datagram() {
    // While paused, receiving waits for the timer that the pause end set.
    if (recv_paused_until_) return false;
    for (;;) {
        udp::endpoint from;
        std::error_code ec;
        const std::size_t n = transport_->udp.receive_from(asio::buffer(buffer_), from, 0, ec);
        if (!ec) {
            on_datagram(n, from);
            return true;
        }
        // A skipped error loops back for the next datagram instead of reporting the socket empty.
        if (skipped_receive_error(ec)) continue;
        if (would_block(ec)) return false;
        log::emit(log::Level::Warn, kTarget, "receiving a datagram failed", {{"error", ec.message()}});
        // Any other error stops receiving until the pause ends.
        recv_paused_until_ = Clock::now() + kReceivePause;
        return false;
    }
}

void Actor::on_datagram(std::size_t n, const udp::endpoint& from) {
    // A sender address that cannot be converted reaches the core as a default SocketAddress.
    const auto sender = from_sockaddr(from.data(), static_cast<socklen_t>(from.size()));
    core_->on_datagram(now(), sender.value_or(SocketAddress{}), proto::ByteView(buffer_.data(), n));
    // Only the effects go out now; publishing waits for flush_datagrams.
    take_step_outputs();
}

bool Actor::take_stream_message() {
    auto message = stream_->try_receive();
    if (!message) return false;
    on_stream_message(std::move(*message));
    return true;
}

// A frame steps the core and is answered at once; a rejected stream is only counted; a peer close
// or failure tells the core the stream failed; any other message means the connection ended, so
// its entry, its inbound slot and finished task handles go.
void Actor::on_stream_message(StreamMessage message) {
    const StreamId id = message.id;
    std::visit(
        [&](auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, stream_msg::Frame>) {
                core_->on_stream_reply(now(), id, core::stream_reply::Frame{std::move(body.packet)});
                flush(false);
                // The registration goes last: the frame's bytes stay counted
                // against the peer until its answer is queued.
                body.registration.reset();
            } else if constexpr (std::is_same_v<T, stream_msg::Rejected>) {
                core_->count_rejected_stream(body.error);
            } else if constexpr (std::is_same_v<T, stream_msg::PeerClosed> || std::is_same_v<T, stream_msg::Failed>) {
                core_->on_stream_reply(now(), id, core::stream_reply::Failed{});
                flush(false);
            } else {
                conns_.erase(id);
                // Only inbound ids have an entry in inbound_.
                if (core::is_inbound(id)) std::erase_if(inbound_, [id](const auto& e) { return e.first == id; });
                reap_tasks();
            }
        },
        message.body);
}

bool Actor::take_connection() {
    if (accept_paused_until_) return false;
    // Never Asio's synchronous accept here, even on a non-blocking acceptor:
    // on ECONNABORTED or EPROTO it falls back to poll() without a timeout
    // until the next connection arrives, and the whole node (datagrams,
    // timers, requests, stop) stalls with it. accept4 on the raw handle
    // returns at once, and every error it gives takes the same pause.
    // Close-on-exec from the start: a child the program runs must not keep
    // cluster connections open after the node closed them.
    sockaddr_storage storage{};
    // accept4 writes the peer address and its true length here; from_sockaddr reads both.
    socklen_t length = sizeof storage;
    UniqueFd fd(
        ::accept4(transport_->tcp.native_handle(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC));
    if (!fd) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return false;
        on_accept_error(std::system_category().message(e));
        return false;
    }
    std::error_code ec;
    tcp::socket socket(transport_->tcp.get_executor());
    // The address family picks the protocol. Once assign succeeds the socket owns the descriptor,
    // so the UniqueFd releases it; on failure the UniqueFd still closes it.
    socket.assign(storage.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd.get(), ec);
    if (!ec) fd.release();
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        on_accept_error(ec.message());
        return false;
    }
    // A peer address that cannot be read counts as a default SocketAddress for limits and logs.
    const auto peer = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    on_connection(std::move(socket), peer.value_or(SocketAddress{}));
    return true;
}

void Actor::on_accept_error(const std::string& error) {
    log::emit(log::Level::Warn, kTarget, "accepting a connection failed", {{"error", error}});
    // Stops accepting until the pause ends, so a repeating error is logged once per pause.
    accept_paused_until_ = Clock::now() + kAcceptPause;
}

void Actor::on_connection(tcp::socket socket, const proto::SocketAddress& peer) {
    const IpAddress ip(peer);
    // When the new connection would pass the per-address or the total inbound limit,
    // pick_inbound_victim names one to evict first; its task is aborted and its entries erased
    // before the new one is added.
    if (auto victim =
            pick_inbound_victim(inbound_, ip, settings_.max_inbound_streams_per_ip, settings_.max_inbound_streams)) {
        std::erase_if(inbound_, [&](const auto& e) { return e.first == *victim; });
        if (auto it = conns_.find(*victim); it != conns_.end()) {
            it->second.task.abort();
            conns_.erase(it);
        }
        log::emit(log::Level::Debug, kTarget, "too many inbound connections; dropped one",
                  {{"from", peer.to_string()}});
    }
    const StreamId id = next_inbound_++ | core::kInboundStreamBit;
    auto queue = std::make_shared<FrameQueue>();
    // The registration moves into the task and so lasts as long as the connection does.
    auto registration = limiter_->register_conn(id, ip);
    TaskHandle task = spawn(
        strand_.get_inner_executor(),
        inbound_stream_task(std::move(socket), id, std::move(registration), queue, stream_, conn_settings_, key_view_));
    tasks_.push_back(task);
    conns_.insert_or_assign(id, Conn{ChannelSender<FrameItem>(queue), task});
    inbound_.emplace_back(id, ip);
}

// One command per turn. A stop ends the loop with its completion sender; every other command goes
// to the core.
Actor::Finish Actor::take_command(bool& worked) {
    auto command = commands_->try_receive();
    if (!command) {
        // Every sender gone: nobody is left to serve.
        if (commands_->senders_gone()) return Finish(std::in_place, std::nullopt);
        return std::nullopt;
    }
    worked = true;
    // worked is already set, though the loop ends here.
    if (auto* stop = std::get_if<command::Stop>(&*command)) return Finish(std::in_place, std::move(stop->done));
    on_command(std::move(*command));
    return std::nullopt;
}

void Actor::on_command(Command command) {
    const std::uint64_t t = now();
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Join>) {
                // The core's sequence number keys the pending reply; take_outputs finishes it when
                // a Reply with the same seq comes out, possibly in a later step.
                const auto seq = core_->on_command(t, core::command::Join{std::move(c.seeds)});
                replies_.insert_or_assign(seq, PendingReply(JoinReply{std::move(c.reply)}));
            } else if constexpr (std::is_same_v<T, command::Leave>) {
                const auto seq = core_->on_command(t, core::command::Leave{});
                replies_.insert_or_assign(seq, PendingReply(PlainReply{std::move(c.reply)}));
            } else if constexpr (std::is_same_v<T, command::SetMeta>) {
                const auto seq = core_->on_command(t, core::command::SetMeta{std::move(c.meta)});
                replies_.insert_or_assign(seq, PendingReply(PlainReply{std::move(c.reply)}));
            } else if constexpr (std::is_same_v<T, command::Keyring>) {
                KeyringChange change = keyring_change_record(c.op, std::move(c.key));
                const auto seq = core_->on_command(t, std::move(change.command));
                replies_.insert_or_assign(seq,
                                          PendingReply(KeyringReply{std::move(c.reply), change.key_id, change.word}));
                // Key views are published as soon as the core applies the change, before flush
                // answers the request.
                publish_keys();
            }
        },
        command);
    // Publishes this step and answers whatever it finished; replies still pending stay in
    // replies_.
    flush(false);
}

void Actor::publish_keys() {
    // Both views are replaced whole with fresh snapshots taken from the core.
    shared_->key_ids.store(std::make_shared<const std::vector<proto::KeyId>>(core_->key_ids()));
    key_view_->store(std::make_shared<const proto::KeyringView>(core_->keyring_view()));
}

bool Actor::take_seeds() {
    auto addrs = seeds_->try_receive();
    if (!addrs) return false;
    rejoin(std::move(*addrs));
    return true;
}

// Sent straight on the native handle; a failed send is only logged at trace level and the datagram
// is lost.
void Actor::send_datagram(const proto::Bytes& bytes, const SocketAddress& to) {
    const RawSockaddr raw = to_sockaddr(to);
    const ssize_t sent =
        ::sendto(transport_->udp.native_handle(), bytes.data(), bytes.size(), 0, raw.get(), raw.length);
    if (sent < 0) {
        const int err = errno;
        log::emit(log::Level::Trace, kTarget, "datagram not sent",
                  {{"to", to.to_string()}, {"error", io_error_from_errno(err).message}});
    }
}

// Carries out what the last step of the core queued: its effects, then its
// outputs. Readers find the new member list and events published before any
// caller is answered, so an answered request already shows its change; and
// the counters before either, so a reader that sees a change sees the
// datagram that brought it counted.
void Actor::flush(bool after_tick) {
    take_step_outputs();
    copy_stats();
    republish_members(after_tick);
    publish_events();
    // Everything queued is published by now, so the pending list is emptied and unpublished_
    // cleared before the answers go out.
    std::vector<Finished> finished = std::exchange(finished_, {});
    unpublished_ = false;
    answer_requests(finished);
}

// A datagram's effects go out at once; what it changed is published with
// the rest of the turn's datagrams. The member list is rebuilt whole each
// time it is published, and rebuilding it for each of thousands of queued
// datagrams would cost O(members) apiece.
void Actor::take_step_outputs() {
    carry_out_effects();
    std::vector<Finished> finished = take_outputs();
    finished_.insert(finished_.end(), std::make_move_iterator(finished.begin()),
                     std::make_move_iterator(finished.end()));
    unpublished_ = true;
}

void Actor::flush_datagrams() {
    if (unpublished_) flush(false);
}

// Drains every queued effect in the order the core queued them.
void Actor::carry_out_effects() {
    while (auto effect = core_->next_effect()) carry_out(*effect);
}

void Actor::carry_out(core::Effect& effect) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, core::effect::SendDatagram>)
                send_datagram(e.bytes, e.to);
            else if constexpr (std::is_same_v<T, core::effect::OpenStream>)
                open_stream(e.to, e.id);
            else if constexpr (std::is_same_v<T, core::effect::SendOnStream>)
                send_to_stream(e.id, std::move(e.frame));
            else
                send_to_stream(e.id, EndOfStream{});
        },
        effect);
}

void Actor::open_stream(const SocketAddress& to, StreamId id) {
    auto queue = std::make_shared<FrameQueue>();
    TaskHandle task =
        spawn(strand_.get_inner_executor(),
              outbound_stream_task(to, id, queue, stream_, conn_settings_, std::shared_ptr<const void>(transport_)));
    tasks_.push_back(task);
    conns_.insert_or_assign(id, Conn{ChannelSender<FrameItem>(queue), task});
}

// A connection that has already ended drops what comes for it.
void Actor::send_to_stream(StreamId id, FrameItem item) {
    if (auto it = conns_.find(id); it != conns_.end()) it->second.frames.send(std::move(item));
}

// Membership outputs become events; replies find the request they finish.
std::vector<Actor::Finished> Actor::take_outputs() {
    std::vector<Finished> finished;
    while (auto next = core_->next_output()) {
        core::CoreOutput& output = *next;
        if (auto* reply = std::get_if<core::output::Reply>(&output)) {
            // A Reply whose seq has no pending entry is dropped.
            if (auto node = replies_.extract(reply->seq); !node.empty())
                finished.push_back(Finished{std::move(node.mapped()), answer_of(*reply)});
            continue;
        }
        events_.push_back(event_of(std::move(output)));
    }
    return finished;
}

// Rebuilt whenever the step may have changed what readers see: events, the
// local member, or any member of the table.
void Actor::republish_members(bool after_tick) {
    const auto current = shared_->members.load();
    // The list is assumed to hold the local member first and the table's members after it, hence
    // size + 1 below.
    const bool table_changed = core_->table().version() != published_table_version_;
    const bool local_changed = current->front() != core::MemberInfo::of(core_->local());
    // After a tick a count mismatch also forces a rebuild, even with the table version unchanged.
    const bool count_changed = after_tick && current->size() != core_->table().size() + 1;
    if (!events_.empty() || local_changed || table_changed || count_changed) {
        shared_->members.store(std::make_shared<const std::vector<MemberInfo>>(core_->member_infos()));
        published_table_version_ = core_->table().version();
    }
}

void Actor::publish_events() {
    shared_->subscribers.publish(events_);
    events_.clear();
}

// A join gets its error or the number of seeds that answered; plain and keyring requests get Done
// or the error, keyring changes also logged; a rejoin only clears rejoin_in_flight_ and logs.
void Actor::answer_requests(std::vector<Finished>& finished) {
    for (auto& [pending, answer] : finished) {
        const auto* refused = std::get_if<answer::Refused>(&answer);
        std::visit(
            [&](auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, JoinReply>) {
                    if (refused)
                        p.tx.send(err(refused->error));
                    else
                        p.tx.send(std::get<answer::Succeeded>(answer).joined);
                } else if constexpr (std::is_same_v<T, PlainReply>) {
                    p.tx.send(refused ? Done(err(refused->error)) : Done());
                } else if constexpr (std::is_same_v<T, KeyringReply>) {
                    const std::string key = proto::format_key_id(p.key_id);
                    if (refused) {
                        log::emit(log::Level::Warn, kTarget, "keyring: change refused",
                                  {{"key", key}, {"error", refused->error.text()}});
                        p.tx.send(Done(err(refused->error)));
                    } else {
                        log::emit(log::Level::Info, kTarget, "keyring: " + std::string(p.word) + " key",
                                  {{"key", key}});
                        p.tx.send(Done());
                    }
                } else {
                    rejoin_in_flight_ = false;
                    if (refused)
                        log::emit(log::Level::Debug, kTarget, "rejoin failed; trying again later",
                                  {{"error", refused->error.text()}});
                    else if (p.alone)
                        log::emit(log::Level::Info, kTarget, "rejoined the cluster through the seeds");
                    else
                        log::emit(log::Level::Debug, kTarget, "push-pulled with seeds that were not live members");
                }
            },
            pending);
    }
}

// Moves rejoin_at_ to the first slot after now, skipping missed ones: rejoin_at_ = 10 s, interval
// 3 s and t = 17 s give k = 2 and a next rejoin at 19 s. The schedule moves on even when this slot
// is skipped.
void Actor::rejoin_timer() {
    if (!rejoin_at_) return;
    const std::uint64_t t = now();
    if (t < *rejoin_at_) return;
    const std::uint64_t interval = settings_.rejoin_interval.as_nanos();
    const std::uint64_t k = (t - *rejoin_at_) / interval;
    rejoin_at_ = core::sat_add(*rejoin_at_, core::sat_mul(core::sat_add(k, 1), interval));
    if (rejoin_in_flight_ || core_->local().state == proto::MemberState::Left) return;
    std::vector<SocketAddress> addrs;
    // Literal addresses are used as they are; if any seed needs resolving, the whole list goes to
    // a background task, whose result take_seeds passes to rejoin.
    for (const auto& seed : settings_.seeds) {
        if (const auto* a = std::get_if<SocketAddress>(&seed)) {
            addrs.push_back(*a);
        } else {
            rejoin_in_flight_ = true;
            tasks_.push_back(spawn(strand_.get_inner_executor(), rejoin_task(settings_.seeds, seeds_)));
            return;
        }
    }
    rejoin(std::move(addrs));
}

// Clears the flag set while seeds resolved, then joins only the seeds choose_rejoin_seeds keeps
// from those that are not live members. With none kept, nothing is sent and no rejoin stays in
// flight.
void Actor::rejoin(std::vector<SocketAddress> addrs) {
    rejoin_in_flight_ = false;
    reap_tasks();
    const auto& local = core_->local();
    if (local.state == proto::MemberState::Left) return;
    auto [kept, alone] = core::choose_rejoin_seeds(local, core_->table(), addrs);
    if (kept.empty()) return;
    log::emit(log::Level::Debug, kTarget, "rejoining seeds that are not live members",
              {{"seeds", std::to_string(kept.size())}, {"alone", alone ? "true" : "false"}});
    const auto seq = core_->on_command(now(), core::command::Join{std::move(kept)});
    replies_.insert_or_assign(seq, PendingReply(RejoinOutcome{alone}));
    rejoin_in_flight_ = true;
    flush(false);
}

// Copied under the shared mutex; the counters are assigned only when they differ, local health
// every time.
void Actor::copy_stats() {
    std::lock_guard lock(shared_->stats_mutex);
    if (!(shared_->stats.stats == core_->stats())) shared_->stats.stats = core_->stats();
    shared_->stats.local_health = core_->local_health();
}

// Drops handles of tasks that have finished; running ones stay so teardown can abort them.
void Actor::reap_tasks() {
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
}

}  // namespace

asio::awaitable<void> run_actor(ActorParts parts) {
    // The actor, its handlers and its connection tasks all run on the strand the coroutine already
    // holds.
    auto actor = std::make_unique<Actor>(std::move(parts), co_await current_strand());
    std::optional<OneshotSender<std::monostate>> done;
    try {
        done = co_await actor->run();
    } catch (...) {
        // The actor is destroyed before the rethrow, so subscribers learn the reason before the
        // exception propagates.
        if (!is_abort(std::current_exception())) actor->reason = CloseReason::InternalError;
        actor.reset();
        throw;
    }
    // The completion comes only after everything the actor held is gone.
    actor.reset();
    // Sent only after teardown, so a stopped caller finds the sockets, tasks and core already
    // gone.
    if (done) done->send({});
}

}  // namespace corvane::net
