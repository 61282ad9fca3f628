/*
 * Runs each cluster TCP stream as a coroutine that writes the frames the core queues and reads at
 * most one frame from the peer, handing it to the actor over a StreamChannel. outbound_stream_task
 * opens a close-on-exec socket and connects while collecting queued frames, then passes them to
 * StreamLoop::run as initial frames. inbound_stream_task runs the same loop on an accepted socket,
 * with the address's limiter registration and the key view for the header check. StreamLoop polls
 * its sources in non-blocking mode and awaits the readiness of all of them only when none is
 * ready. Each task closes its socket and tells Ended as its last message.
 */
#include "net/conn.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "net/clock.hpp"
#include "net/error_is.hpp"
#include "net/fd.hpp"
#include "net/log.hpp"
#include "net/sockaddr.hpp"
#include "proto/frame.hpp"

namespace corvane::net {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "corvane_net::conn";
// Bytes read per read_some; the buffer is freed once a frame is taken.
constexpr std::size_t kReadBuffer = 16'384;
// The 4-byte length prefix plus the 8 header bytes passed to peek_stream_header.
constexpr std::size_t kHeaderCheckBytes = 12;
// A length prefix below this skips the header check, so such a frame is later rejected as
// Truncated.
constexpr std::uint32_t kSmallestCheckedFrame = 8;
// Thirty years: where a limit lands when the setting does not fit the clock.
constexpr std::int64_t kFarFutureSecs = 946'080'000;

// PeerClosed is a clean end of file with nothing unread; Done is an end after a frame or after the
// queue ended; Failed is any other end.
enum class StreamOutcome { PeerClosed, Failed, Done };

// A saturated result (Instant::max) becomes now plus kFarFutureSecs, so an oversized timeout acts
// as thirty years rather than as the clock's maximum.
Instant deadline_after(core::Duration d) {
    const auto now = Clock::now();
    const Instant deadline = saturating_deadline(now, d.as_nanos());
    return deadline == Instant::max() ? now + std::chrono::seconds(kFarFutureSecs) : deadline;
}

// Picks where each round of polling starts, so that when several events are
// ready none can starve the others.
class Rotation {
public:
    // Forcing the low bit keeps the state nonzero, since an xorshift state of zero stays zero.
    explicit Rotation(std::uint64_t seed) : state_(seed | 1) {}
    // One xorshift64 step (13, 7, 17) reduced modulo n, which must be nonzero: start(5) gives 0 to
    // 4.
    std::size_t start(std::size_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::size_t>(state_ % n);
    }

private:
    std::uint64_t state_;
};

// Mixing in the clock gives streams with the same id different rotations.
std::uint64_t rotation_seed(StreamId id) {
    return id ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

// Copies the raw sockaddr bytes into the endpoint and trims it to their length, which must fit the
// endpoint's storage.
tcp::endpoint to_endpoint(const proto::SocketAddress& a) {
    const RawSockaddr raw = to_sockaddr(a);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &raw.storage, raw.length);
    ep.resize(raw.length);
    return ep;
}

// Opened here rather than by the connect, which would leave the descriptor
// inheritable: a child the program runs must not keep cluster connections
// open after the node closed them.
std::error_code open_stream_socket(tcp::socket& socket, const proto::SocketAddress& to) {
    UniqueFd fd(::socket(to.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    // errno is read at once, before any other call can change it.
    if (!fd) return std::error_code(errno, std::system_category());
    std::error_code ec;
    socket.assign(to.is_v4() ? tcp::v4() : tcp::v6(), fd.get(), ec);
    // Ownership passes to the socket only on success; on failure UniqueFd still closes the
    // descriptor.
    if (!ec) fd.release();
    return ec;
}

void tell(StreamChannel& stream_tx, StreamId id, decltype(StreamMessage::body) body) {
    // A closed channel means the actor is gone: nobody is left to tell.
    StreamMessage message{id, std::move(body)};
    (void)stream_tx.try_send(message);
}

void debug(std::string_view message, std::initializer_list<log::Field> fields) {
    log::emit(log::Level::Debug, kTarget, message, fields);
}

// The whole frame within the time limit; false on an error or the limit.
asio::awaitable<bool> write_frame(tcp::socket& socket, const proto::Bytes& frame, core::Duration limit) {
    // The write races the timer; awaitable_operators' || cancels whichever loses.
    asio::steady_timer timer(socket.get_executor(), deadline_after(limit));
    std::error_code write_ec, timer_ec;
    auto done =
        co_await (asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, write_ec)) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    // Index 0 means the write finished first; a timer win or a write error gives false.
    co_return done.index() == 0 && !write_ec;
}

struct InboundPart {
    InboundRegistration registration;
    std::shared_ptr<KeyViewCell> key_view;
};

// Holds references only: the socket, settings, queue and channel must outlive the loop, as they do
// in both tasks.
struct StreamLoop {
    StreamLoop(tcp::socket& s, const ConnSettings& c, std::optional<InboundPart> in, FrameQueue& q, StreamChannel& tx,
               StreamId stream)
        : socket(s), settings(c), inbound(std::move(in)), queue(q), stream_tx(tx), id(stream) {}

    tcp::socket& socket;
    const ConnSettings& settings;
    std::optional<InboundPart> inbound;
    FrameQueue& queue;
    StreamChannel& stream_tx;
    StreamId id;
    std::string conn = stream_id_text(id);

    // Built in run with max_stream_frame as its limit, and dropped after the one frame.
    std::optional<proto::FrameReader> reader;
    proto::Bytes buffer;
    // Set once a frame is handed on. From then on the socket is not read, eviction is not watched,
    // and a timeout ends as Done.
    bool taken = false;
    // Restarted when the frame is taken, so the core gets a full tcp_timeout to queue replies.
    Instant stream_deadline{};
    // Inbound only; cleared once a header passes the check.
    std::optional<Instant> header_deadline;

    bool evicted() const {
        // False for an outbound stream or once the registration has been moved into a Frame
        // message.
        return inbound && inbound->registration && inbound->registration.limiter()->is_evicted(inbound->registration);
    }

    // Waits for room for `n` bytes; false when the connection must go.
    asio::awaitable<bool> reserve(std::size_t n) {
        auto& reg = inbound->registration;
        auto& limiter = *reg.limiter();
        asio::steady_timer timer(socket.get_executor(), stream_deadline);
        for (;;) {
            // Granted returns, Refused gives up, and Pending carries the limiter's release count,
            // to be compared after the wait.
            const ReserveOutcome outcome = limiter.reserve(reg, n);
            if (std::holds_alternative<ReserveGranted>(outcome)) co_return true;
            if (std::holds_alternative<ReserveRefused>(outcome)) break;
            const std::uint64_t seen = std::get<ReservePending>(outcome).releases;
            // The predicate makes a release that lands between the reserve and the wait end the
            // wait at once, so it is not missed.
            co_await (limiter.limiter_wake().async_wait_unless([&] { return limiter.releases() != seen; },
                                                               asio::use_awaitable) ||
                      reg.evicted_wake().async_wait(asio::use_awaitable) ||
                      timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored_)));
            // Every wake-up re-checks eviction and the deadline before the next reserve.
            if (evicted() || Clock::now() >= stream_deadline) break;
        }
        debug("no room in the inbound buffer for this address; dropping connection", {{"conn", conn}});
        co_return false;
    }

    // The bytes just read; nothing when the loop goes on, else its outcome.
    asio::awaitable<std::optional<StreamOutcome>> on_bytes(std::size_t n) {
        // The bytes count against the address's budget before the reader holds them.
        if (inbound && !co_await reserve(n)) co_return StreamOutcome::Failed;
        reader->push(proto::ByteView(buffer.data(), n));

        if (inbound && header_deadline) {
            const proto::ByteView unread = reader->unread();
            // Example: with a prefix of 20 and 12 bytes unread, bytes 4 to 11 are checked before
            // the frame completes.
            if (unread.size() >= kHeaderCheckBytes && proto::load_u32(unread.data()) >= kSmallestCheckedFrame) {
                const auto view = inbound->key_view->load();
                auto checked = proto::peek_stream_header(*view, proto::PacketKind::Stream, unread.subspan(4, 8));
                if (!checked) {
                    debug("not a frame for this node; dropping connection",
                          {{"conn", conn}, {"error", checked.error().text()}});
                    tell(stream_tx, id, stream_msg::Rejected{checked.error()});
                    co_return StreamOutcome::Failed;
                }
                // The check runs once per stream.
                header_deadline.reset();
            }
        }

        auto next = reader->next_frame();
        if (std::holds_alternative<proto::FrameReader::NeedMore>(next)) co_return std::nullopt;
        if (auto* e = std::get_if<proto::PacketError>(&next)) {
            debug("bad stream frame", {{"conn", conn}, {"error", e->text()}});
            co_return StreamOutcome::Failed;
        }
        // A whole frame arrived while the header check was still pending, which happens when its
        // prefix was below kSmallestCheckedFrame.
        if (header_deadline) {
            debug("frame too short to hold a header; dropping connection", {{"conn", conn}});
            tell(stream_tx, id, stream_msg::Rejected{proto::PacketError(proto::PacketErrorKind::Truncated)});
            co_return StreamOutcome::Failed;
        }
        proto::Bytes packet = std::move(std::get<proto::Bytes>(next));
        taken = true;
        stream_deadline = deadline_after(settings.tcp_timeout);
        // Whatever followed the frame is dropped: a stream carries one.
        reader.reset();
        proto::Bytes().swap(buffer);
        InboundRegistration registration;
        if (inbound) {
            // Moving the registration out lets it travel with the frame and stops the loop from
            // watching its eviction.
            registration = std::move(inbound->registration);
            // Gives back the frame's reserved bytes now that the frame has left the reader.
            registration.limiter()->release(registration, packet.size());
        }
        tell(stream_tx, id, stream_msg::Frame{std::move(packet), std::move(registration)});
        co_return std::nullopt;
    }

    void shutdown_sending() {
        std::error_code ec;
        // A half-close; an error is ignored because the loop ends as Done either way.
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }

    // One polling round over the watched events, from a rotating start:
    // nothing when none was ready, an empty outcome to poll again at once,
    // else the loop's outcome.
    asio::awaitable<std::optional<std::optional<StreamOutcome>>> poll(std::size_t start) {
        using Result = std::optional<std::optional<StreamOutcome>>;
        // Outer value engaged and inner empty: poll again without waiting.
        const Result go_on(std::in_place, std::nullopt);
        // Each of the five sources is visited once per round, starting at start.
        for (std::size_t k = 0; k < 5; ++k) {
            switch ((start + k) % 5) {
                case 0: {  // the frame queue
                    if (auto item = queue.try_receive()) {
                        if (auto* frame = std::get_if<proto::Bytes>(&*item)) {
                            // Whatever the core queued during the write is
                            // served now, not at the stream deadline.
                            if (co_await write_frame(socket, *frame, settings.tcp_timeout)) co_return go_on;
                            // A failed write still counts as Done if a frame was already taken.
                            co_return Result(taken ? StreamOutcome::Done : StreamOutcome::Failed);
                        }
                        // EndOfStream: the peer sees the half-close, then the loop ends.
                        shutdown_sending();
                        co_return Result(StreamOutcome::Done);
                    }
                    // Checked only after the queue proved empty, so no queued frame is lost.
                    if (queue.senders_gone()) {
                        shutdown_sending();
                        co_return Result(StreamOutcome::Done);
                    }
                    break;
                }
                case 1: {  // the socket
                    if (taken) break;
                    std::error_code ec;
                    // The socket is non-blocking here, so an empty socket gives would_block
                    // instead of stalling the round.
                    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                    if (error_is(ec, asio::error::would_block) || error_is(ec, asio::error::try_again)) break;
                    if (error_is(ec, asio::error::eof))
                        co_return Result(reader->has_unread() ? StreamOutcome::Failed : StreamOutcome::PeerClosed);
                    if (ec) co_return Result(StreamOutcome::Failed);
                    if (auto outcome = co_await on_bytes(n)) co_return Result(*outcome);
                    co_return go_on;
                }
                case 2:  // eviction
                    // Eviction matters only until the frame is taken.
                    if (!taken && evicted()) {
                        debug("evicted to make room for another address's frame", {{"conn", conn}});
                        co_return Result(StreamOutcome::Failed);
                    }
                    break;
                case 3:  // the header deadline
                    if (header_deadline && Clock::now() >= *header_deadline) {
                        debug("no frame header in time; dropping connection", {{"conn", conn}});
                        co_return Result(StreamOutcome::Failed);
                    }
                    break;
                case 4:  // the stream deadline
                    if (Clock::now() >= stream_deadline) {
                        debug("stream timed out", {{"conn", conn}});
                        co_return Result(taken ? StreamOutcome::Done : StreamOutcome::Failed);
                    }
                    break;
            }
        }
        // Nothing was ready; run awaits all sources.
        co_return std::nullopt;
    }

    asio::awaitable<StreamOutcome> run(std::vector<proto::Bytes> initial) {
        // Frames queued during the connect go out before any reading starts.
        for (const auto& frame : initial)
            if (!co_await write_frame(socket, frame, settings.tcp_timeout)) co_return StreamOutcome::Failed;
        socket.non_blocking(true);
        reader.emplace(settings.max_stream_frame);
        buffer.assign(kReadBuffer, 0);
        stream_deadline = deadline_after(settings.tcp_timeout);
        // The header limit never outlasts the stream limit: a header limit of 5s and a tcp_timeout
        // of 30s give 5s.
        if (inbound) header_deadline = std::min(deadline_after(settings.tcp_header_timeout), stream_deadline);

        const auto ex = socket.get_executor();
        asio::steady_timer stream_timer(ex), header_timer(ex);
        // Never notified, so outbound streams wait on it without effect.
        Notify never;  // stands in for the eviction signal of an outbound stream
        Rotation rotation(rotation_seed(id));
        for (;;) {
            if (auto done = co_await poll(rotation.start(5))) {
                // An engaged inner value ends the loop; an empty one polls again at once.
                if (*done) co_return **done;
                continue;
            }
            // Readiness only: a wait that loses consumes nothing, and the next
            // poll looks at every event again.
            stream_timer.expires_at(stream_deadline);
            // After the frame only the queue and the stream deadline matter.
            if (taken) {
                co_await (queue.readable().async_wait(asio::use_awaitable) ||
                          stream_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored_)));
                continue;
            }
            // With no header deadline the timer is set to Instant::max.
            header_timer.expires_at(header_deadline.value_or(Instant::max()));
            Notify& eviction = inbound && inbound->registration ? inbound->registration.evicted_wake() : never;
            co_await (queue.readable().async_wait(asio::use_awaitable) ||
                      socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ignored_)) ||
                      eviction.async_wait(asio::use_awaitable) ||
                      header_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored_)) ||
                      stream_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored_)));
        }
    }

    std::error_code ignored_;
};

}  // namespace

std::string stream_id_text(StreamId id) {
    // Example: an inbound id with number 5 gives "StreamId(in 5)".
    return std::string("StreamId(") + (core::is_inbound(id) ? "in " : "out ") +
           std::to_string(id & ~core::kInboundStreamBit) + ")";
}

asio::awaitable<void> inbound_stream_task(tcp::socket socket, StreamId id, InboundRegistration registration,
                                          std::shared_ptr<FrameQueue> queue, std::shared_ptr<StreamChannel> stream_tx,
                                          ConnSettings settings, std::shared_ptr<KeyViewCell> key_view) {
    {
        StreamLoop loop(socket, settings, InboundPart{std::move(registration), std::move(key_view)}, *queue, *stream_tx,
                        id);
        // An inbound stream starts by reading, with nothing to write first.
        std::vector<proto::Bytes> no_initial_frames;
        co_await loop.run(std::move(no_initial_frames));
        // The loop's end releases the registration before the end is told.
    }
    std::error_code ec;
    socket.close(ec);
    // An inbound stream tells no PeerClosed or Failed; a bad header has already been told as
    // Rejected.
    tell(*stream_tx, id, stream_msg::Ended{});
}

asio::awaitable<void> outbound_stream_task(proto::SocketAddress to, StreamId id, std::shared_ptr<FrameQueue> queue,
                                           std::shared_ptr<StreamChannel> stream_tx, ConnSettings settings,
                                           std::shared_ptr<const void> transport) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    if (const std::error_code ec = open_stream_socket(socket, to)) {
        debug("connect failed", {{"to", to.to_string()}, {"error", ec.message()}});
        // Failed is followed by Ended, matching every other way a task ends.
        tell(*stream_tx, id, stream_msg::Failed{});
        tell(*stream_tx, id, stream_msg::Ended{});
        co_return;
    }
    // Shared with the connect handler, which may run after this frame's locals are gone.
    struct Connecting {
        bool done = false;
        std::error_code ec;
        Notify wake;
    };
    auto connecting = std::make_shared<Connecting>();
    // The connect runs beside the wait for frames, which the core may queue
    // meanwhile; its handler runs on this task's strand.
    socket.async_connect(to_endpoint(to), [connecting](std::error_code ec) {
        connecting->done = true;
        connecting->ec = ec;
        connecting->wake.notify_one();
    });

    // One deadline covers the whole connect, however many frames arrive during it.
    const Instant deadline = deadline_after(settings.tcp_timeout);
    asio::steady_timer timer(ex, deadline);
    std::error_code ignored;
    std::vector<proto::Bytes> pending;
    Rotation rotation(rotation_seed(id));
    // Closes the socket, tells Failed only for connect errors, and always tells Ended.
    const auto give_up = [&](bool failed) {
        socket.close(ignored);
        if (failed) tell(*stream_tx, id, stream_msg::Failed{});
        tell(*stream_tx, id, stream_msg::Ended{});
    };
    for (;;) {
        bool progressed = false;
        // Picks which of the queue and the connect is looked at first in this round.
        const bool queue_first = rotation.start(2) == 0;
        for (int k = 0; k < 2 && !progressed; ++k) {
            if ((k == 0) == queue_first) {
                if (auto item = queue->try_receive()) {
                    if (auto* frame = std::get_if<proto::Bytes>(&*item)) {
                        // Held until connected, then written as run's initial frames.
                        pending.push_back(std::move(*frame));
                        progressed = true;
                        continue;
                    }
                    // The core ended the stream before it connected; that is not a failure.
                    give_up(false);
                    co_return;
                }
                if (queue->senders_gone()) {
                    give_up(false);
                    co_return;
                }
            } else if (connecting->done) {
                if (connecting->ec) {
                    debug("connect failed", {{"to", to.to_string()}, {"error", connecting->ec.message()}});
                    give_up(true);
                    co_return;
                }
                progressed = true;
                break;
            }
        }
        // Frames still queued after the connect are read by the loop.
        if (connecting->done && !connecting->ec) break;
        // Something changed, so look again before checking the deadline or waiting.
        if (progressed) continue;
        if (Clock::now() >= deadline) {
            debug("connect timed out", {{"to", to.to_string()}});
            give_up(true);
            co_return;
        }
        co_await (connecting->wake.async_wait(asio::use_awaitable) ||
                  queue->readable().async_wait(asio::use_awaitable) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    }

    std::error_code ec;
    // A failure to set no_delay is treated as a failed connect.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        debug("connect failed", {{"to", to.to_string()}, {"error", ec.message()}});
        give_up(true);
        co_return;
    }

    StreamOutcome outcome;
    {
        // The loop is scoped so it is destroyed before the socket closes.
        StreamLoop loop(socket, settings, std::nullopt, *queue, *stream_tx, id);
        outcome = co_await loop.run(std::move(pending));
    }
    socket.close(ignored);
    if (outcome == StreamOutcome::PeerClosed) tell(*stream_tx, id, stream_msg::PeerClosed{});
    if (outcome == StreamOutcome::Failed) tell(*stream_tx, id, stream_msg::Failed{});
    tell(*stream_tx, id, stream_msg::Ended{});
    // This task's reference to transport is dropped only after Ended has been told.
    transport.reset();
}

}  // namespace corvane::net
