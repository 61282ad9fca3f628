#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "sim/partitions.hpp"
#include "sim/sim_rng.hpp"
#include "sim/trace_hash.hpp"

namespace corvane::sim {

using core::Nanos;

constexpr Nanos millis(std::uint64_t v) noexcept { return v * core::kNanosPerMilli; }
constexpr Nanos seconds(std::uint64_t v) noexcept { return v * core::kNanosPerSecond; }

// How datagrams travel. Every datagram draws its own fate: lost, or
// delivered after base + jitter (uniform), sometimes twice, sometimes held
// back so that datagrams sent after it arrive first.
struct LinkModel {
    Nanos base_latency = 500'000;  // one way
    Nanos jitter = 200'000;
    double loss = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;
    Nanos reorder_delay = millis(5);  // extra delay of a reordered datagram, uniform below this
    // Streams lose no data, but the loss above costs them retransmissions:
    // a lost handshake packet waits syn_rto, a lost data segment data_rto,
    // each doubling on every further loss.
    Nanos syn_rto = seconds(1);
    Nanos data_rto = millis(200);
};

// What an opener sees when its stream cannot reach the other node: an
// at-once refusal (the node's host answers, its port is closed), or nothing
// at all, which leaves the request to the core's own stream timeout.
enum class StreamFailure : std::uint8_t { Refused, Silent };

struct ClusterOptions {
    std::size_t nodes = 5;
    std::uint64_t seed = 1;
    // The nodes every node joins at start and in the background rejoin.
    std::vector<std::size_t> seeds = {0};
    LinkModel link;
    // A stream to a crashed node, and a stream across a cut link.
    StreamFailure down_peer = StreamFailure::Refused;
    StreamFailure cut_peer = StreamFailure::Silent;
    // Addresses: 10.0.x.y:7946, or, when set, link-local [fe80::x:y%2]:7946,
    // whose scope id never travels on the wire.
    bool ipv6_link_local = false;
    // Nodes start at uniform random times below this (0: all at once), each
    // with its protocol clock at 0, as real nodes started apart would.
    Nanos start_spread = 0;
    // How long node i's process has already been up when the simulation
    // starts it: its protocol clock starts there, not at 0. Nodes of a real
    // cluster have run for very different times, and their packet clocks
    // differ by as much.
    std::function<Nanos(std::size_t)> uptime;
    bool join_at_start = true;
    // Keep every output per node (tests); benchmarks of large clusters turn
    // it off and watch outputs through the observer instead.
    bool record_outputs = true;
    // Keep the trace hash (tests compare runs by it); benchmarks of large
    // clusters turn it off, as hashing a full-state frame byte by byte costs
    // more than handling it.
    bool trace = true;
    // The settings of node i; the lan preset when empty.
    std::function<core::CoreConfig(std::size_t)> config;
};

struct NodeCounters {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagram_bytes_sent = 0;
    std::uint64_t datagrams_delivered = 0;
    std::uint64_t stream_frames_sent = 0;
    std::uint64_t stream_bytes_sent = 0;  // length prefixes included
};

struct NetworkCounters {
    std::uint64_t datagrams_lost = 0;
    std::uint64_t datagrams_duplicated = 0;
    std::uint64_t datagrams_reordered = 0;
    std::uint64_t datagrams_cut = 0;         // dropped by a partition
    std::uint64_t datagrams_unroutable = 0;  // no node at the address
    std::uint64_t datagrams_to_down = 0;     // arrived at a crashed node
    std::uint64_t streams_opened = 0;
    std::uint64_t streams_refused = 0;
    std::uint64_t streams_unanswered = 0;  // unreachable, silent
    std::uint64_t streams_rejected = 0;    // failed the inbound header check
    std::uint64_t frames_dropped = 0;      // the receiving side had closed or crashed
};

// Misbehaviour of a core that the simulator can see from outside. Each
// should stay 0; tests check them after every scenario.
struct CoreFaults {
    std::uint64_t spins = 0;             // a tick left the next deadline at or before now
    std::uint64_t malformed_frames = 0;  // a frame whose length prefix does not match it
    std::uint64_t unknown_streams = 0;   // an effect on a stream the node does not have (or closed)
    std::uint64_t second_frames = 0;     // more than one frame on one side of a stream
    std::uint64_t oversized = 0;         // a datagram or frame above the sender's own limit
};

struct RecordedOutput {
    Nanos at;
    core::CoreOutput output;
};

using OutputObserver = std::function<void(std::size_t node, Nanos at, const core::CoreOutput&)>;
// Sees every datagram just before a core receives it.
using DatagramTap = std::function<void(std::size_t from, std::size_t to, Nanos at, core::ByteView bytes)>;

// A deterministic in-memory cluster: N cores on one virtual clock, driven by
// one event queue ordered by (time, insertion number). The simulator plays
// the network node's part: it carries out effects, feeds datagrams, stream
// frames and commands in, runs ticks at each core's next deadline, joins the
// seeds at start and rejoins them in the background.
class Cluster {
public:
    explicit Cluster(ClusterOptions options);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Time.
    Nanos now() const noexcept { return now_; }
    void run_until(Nanos t);
    void run_for(Nanos d) { run_until(now_ + d); }
    // Runs until `done` holds, testing it every `poll` of virtual time, or
    // until `limit`. Returns the time at which it was seen to hold.
    std::optional<Nanos> run_until(Nanos limit, const std::function<bool()>& done, Nanos poll = millis(10));
    // Runs `action` at virtual time `t` (not before now).
    void at(Nanos t, std::function<void()> action);

    // Nodes.
    std::size_t size() const noexcept { return nodes_.size(); }
    bool started(std::size_t i) const { return nodes_.at(i).core != nullptr; }
    bool up(std::size_t i) const { return nodes_.at(i).up; }
    const core::Core& core(std::size_t i) const;
    const std::string& name(std::size_t i) const { return nodes_.at(i).name; }
    const core::SocketAddress& address(std::size_t i) const { return nodes_.at(i).address; }
    std::optional<std::size_t> index_of(const core::SocketAddress& a) const;
    std::optional<std::size_t> index_of_name(core::ByteView name) const;
    Nanos started_at(std::size_t i) const { return nodes_.at(i).started_at; }
    // Node i's protocol time now: its uptime at start plus the time since.
    Nanos protocol_time(std::size_t i) const { return protocol_now(nodes_.at(i)); }

    // Hands a command to node i now and returns its number.
    std::uint64_t command(std::size_t i, core::CoreCommand command);
    // The reply to command `seq` of node i, once it came.
    std::optional<core::output::Reply> reply(std::size_t i, std::uint64_t seq) const;
    // The node stops receiving and sending.
    void crash(std::size_t i);
    // The node's process starts again (crashing it first if it is up): a
    // new core under the same name and address with a newer generation,
    // which joins the seeds. Command numbers start again from 0.
    void restart(std::size_t i);

    // The network.
    LinkModel& link() noexcept { return options_.link; }
    Partitions& partitions() noexcept { return partitions_; }

    // What happened.
    const std::vector<RecordedOutput>& outputs(std::size_t i) const { return nodes_.at(i).outputs; }
    const NodeCounters& counters(std::size_t i) const { return nodes_.at(i).counters; }
    const NetworkCounters& network() const noexcept { return network_; }
    const CoreFaults& faults() const noexcept { return faults_; }
    std::uint64_t trace_hash() const noexcept { return trace_.value(); }
    // Connections opened more than `age` ago that are still open: a core
    // that never closes a stream leaks them.
    std::size_t stale_connections(Nanos age) const;
    std::uint64_t events_processed() const noexcept { return events_processed_; }
    void set_observer(OutputObserver observer) { observer_ = std::move(observer); }
    void set_datagram_tap(DatagramTap tap) { tap_ = std::move(tap); }

private:
    struct Node {
        std::string name;
        core::SocketAddress address;
        std::uint64_t generation = 0;
        std::uint64_t epoch = 0;  // starts so far; stale timers of an earlier start are ignored
        std::uint64_t core_seed = 0;
        std::array<std::uint8_t, 32> keystream_seed{};
        std::unique_ptr<core::Core> core;
        Nanos started_at = 0;
        Nanos uptime = 0;  // the protocol clock at start
        bool up = false;
        std::uint64_t tick_token = 0;
        std::optional<Nanos> tick_at;
        std::uint64_t next_inbound = 0;
        std::map<core::StreamId, std::uint64_t> streams;  // stream id -> connection
        std::optional<std::uint64_t> rejoin_seq;
        std::vector<RecordedOutput> outputs;
        std::map<std::uint64_t, core::output::Reply> replies;
        NodeCounters counters;
    };

    // One TCP connection: the opener's outbound id, the acceptor's inbound id.
    struct Connection {
        std::size_t opener = 0;
        std::optional<std::size_t> acceptor;  // none: it never connected
        core::StreamId out_id = 0;
        core::StreamId in_id = 0;
        bool opener_closed = false;
        bool acceptor_closed = false;
        bool opener_sent = false;
        bool acceptor_sent = false;
        bool opener_got_frame = false;
        bool acceptor_got_frame = false;
        bool stalled = false;  // a frame was lost to a cut: nothing later gets through
        Nanos opened_at = 0;
        Nanos ready_at = 0;
        Nanos last_to_acceptor = 0;
        Nanos last_to_opener = 0;
        std::uint32_t in_flight = 0;
    };

    struct StartNode {
        std::size_t node;
    };
    struct Tick {
        std::size_t node;
        std::uint64_t token;
    };
    struct Datagram {
        std::size_t to;
        std::size_t from;
        core::Bytes bytes;
    };
    struct StreamDelivery {
        std::uint64_t connection;
        bool to_opener;
        std::optional<core::Bytes> frame;  // none: the stream failed
    };
    struct Rejoin {
        std::size_t node;
        std::uint64_t epoch;
    };
    struct Action {
        std::function<void()> run;
    };
    using EventKind = std::variant<StartNode, Tick, Datagram, StreamDelivery, Rejoin, Action>;
    struct Event {
        Nanos at;
        std::uint64_t seq;
        EventKind what;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const noexcept {
            return a.at != b.at ? a.at > b.at : a.seq > b.seq;
        }
    };

    // The event queue.
    void push(Nanos at, EventKind what);
    bool step(Nanos limit);
    void dispatch(EventKind& what);

    // Driving a core.
    Node& live_node(std::size_t i);
    Nanos protocol_now(const Node& n) const noexcept { return now_ - n.started_at + n.uptime; }
    void start_node(std::size_t i, Nanos uptime);
    void after_step(std::size_t i, bool after_tick);
    void schedule_tick(std::size_t i, bool after_tick);
    void take_output(std::size_t i, core::CoreOutput output);
    void on_tick_event(const Tick& t);
    void on_rejoin(const Rejoin& r);
    void draw_core_seeds(Node& n);
    std::vector<core::SocketAddress> seed_addresses() const;

    // Datagrams.
    Nanos draw_latency();
    // The retransmission delay of one TCP packet on a lossy link.
    Nanos draw_retransmissions(Nanos rto);
    void send_datagram(std::size_t from, core::effect::SendDatagram& d);
    void deliver_datagram(Datagram& d);

    // Streams.
    void open_stream(std::size_t from, const core::effect::OpenStream& e);
    void send_on_stream(std::size_t from, core::effect::SendOnStream& e);
    void close_stream(std::size_t from, core::StreamId id);
    void deliver_stream(StreamDelivery& d);
    void fail_opener(std::uint64_t id, Connection& c, Nanos delay);
    void forget_if_done(std::uint64_t id);
    void crash_streams(std::size_t i);

    ClusterOptions options_;
    std::vector<Node> nodes_;
    // Nodes by family, IP and port: what a peer learns of an address.
    using AddressKey = std::tuple<proto::SocketAddress::Family, std::array<std::uint8_t, 16>, std::uint16_t>;
    std::map<AddressKey, std::size_t> by_address_;
    std::unordered_map<std::uint64_t, Connection> connections_;
    std::uint64_t next_connection_ = 0;
    Partitions partitions_;
    SplitMix64 net_rng_;
    SplitMix64 seed_rng_;
    std::vector<Event> queue_;  // a binary heap under Later
    std::uint64_t next_seq_ = 0;
    Nanos now_ = 0;
    TraceHash trace_;
    NetworkCounters network_;
    CoreFaults faults_;
    OutputObserver observer_;
    DatagramTap tap_;
    std::uint64_t events_processed_ = 0;
};

}  // namespace corvane::sim
