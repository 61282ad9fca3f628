// The event loop and the driving of each core: starts, ticks, commands, the
// background rejoin, and the outputs that come back.
#include "sim/cluster.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/presets.hpp"
#include "core/rejoin_seeds.hpp"

namespace corvane::sim {

namespace {

constexpr std::uint16_t kPort = 7946;

// The scope id given to every link-local address; AddressKey leaves it out, so an address a peer
// reports without it still finds the node.
constexpr std::uint32_t kLinkScope = 2;

// 10.0.x.y or fe80::x:y, counting hosts from 1.
core::SocketAddress address_of(std::size_t i, bool link_local) {
    const auto hi = static_cast<std::uint8_t>((i + 1) >> 8);
    const auto lo = static_cast<std::uint8_t>(i + 1);
    if (!link_local) return core::SocketAddress::v4({10, 0, hi, lo}, kPort);
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xfe;
    ip[1] = 0x80;
    ip[14] = hi;
    ip[15] = lo;
    return core::SocketAddress::v6(ip, kPort, 0, kLinkScope);
}

void hash_info(TraceHash& h, const core::MemberInfo& info) {
    h.add(info.name);
    h.add(info.meta);
    h.add_u64(info.generation);
    h.add_u64(info.incarnation);
    h.add_u64(static_cast<std::uint64_t>(info.state));
}

void hash_output(TraceHash& h, const core::CoreOutput& out) {
    // The variant index goes in first, so two output kinds with equal fields still hash apart.
    h.add_u64(out.index());
    std::visit(
        [&h](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, core::output::Reply>) {
                h.add_u64(o.seq);
                h.add_u64(static_cast<std::uint64_t>(o.result));
                h.add_u64(o.value);
            } else {
                hash_info(h, o.info);
                if constexpr (std::is_same_v<T, core::output::MemberUpdated>) h.add(o.previous_meta);
                if constexpr (std::is_same_v<T, core::output::NameConflict>)
                    h.add(proto::as_bytes(o.other.to_string()));
            }
        },
        out);
}

}  // namespace

// Seeds of the cores come from one stream, the network's draws from
// another, so neither shifts the other.
Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      partitions_(options_.nodes),
      net_rng_(options_.seed),
      seed_rng_(net_rng_.next()),
      trace_(options_.trace) {
    // Every node gets the lan preset unless the caller supplies settings.
    if (!options_.config) options_.config = [](std::size_t) { return core::preset_config(core::Preset::Lan); };
    nodes_.resize(options_.nodes);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& n = nodes_[i];
        n.name = "node-" + std::to_string(i);
        n.address = address_of(i, options_.ipv6_link_local);
        // Starting generations differ per node; restart later raises them from the clock.
        n.generation = 1 + i;
        // The draws on seed_rng_ interleave per node: node 0's seeds, then its start time, then
        // node 1's seeds. Changing this order changes every later node's seeds and start time.
        draw_core_seeds(n);
        by_address_.emplace(AddressKey{n.address.family, n.address.ip, n.address.port}, i);
        push(seed_rng_.below(options_.start_spread), StartNode{i});
    }
}

// Both come from the run's seed, and with the keystream seed the key of each
// core's index hash: a run is the same every time.
void Cluster::draw_core_seeds(Node& n) {
    n.core_seed = seed_rng_.next();
    // Four 64-bit words fill the 32-byte keystream seed, low byte first.
    for (std::size_t b = 0; b < n.keystream_seed.size(); b += 8) {
        const std::uint64_t word = seed_rng_.next();
        for (std::size_t k = 0; k < 8; ++k) n.keystream_seed[b + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
}

Cluster::~Cluster() = default;

// ---- the event queue ----

void Cluster::push(Nanos at, EventKind what) {
    // Past times are clamped to now. seq breaks ties, so events due at the same instant run in the
    // order they were pushed.
    queue_.push_back(Event{std::max(at, now_), next_seq_++, std::move(what)});
    std::push_heap(queue_.begin(), queue_.end(), Later{});
}

bool Cluster::step(Nanos limit) {
    // Under Later the heap front is the earliest event. An event due exactly at limit still runs.
    if (queue_.empty() || queue_.front().at > limit) return false;
    std::pop_heap(queue_.begin(), queue_.end(), Later{});
    // The event is moved out of the queue before it is dispatched, because dispatching may push
    // new events and reallocate queue_.
    Event event = std::move(queue_.back());
    queue_.pop_back();
    now_ = event.at;
    ++events_processed_;
    dispatch(event.what);
    return true;
}

void Cluster::dispatch(EventKind& what) {
    std::visit(
        [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, StartNode>)
                start_node(e.node, options_.uptime ? options_.uptime(e.node) : 0);
            if constexpr (std::is_same_v<T, Tick>) on_tick_event(e);
            if constexpr (std::is_same_v<T, Datagram>) deliver_datagram(e);
            if constexpr (std::is_same_v<T, StreamDelivery>) deliver_stream(e);
            if constexpr (std::is_same_v<T, Rejoin>) on_rejoin(e);
            if constexpr (std::is_same_v<T, Action>) e.run();
        },
        what);
}

void Cluster::run_until(Nanos t) {
    while (step(t)) {
    }
    // The clock reaches t even when no event falls there, so now() equals t afterwards.
    now_ = std::max(now_, t);
}

// done is tested before any time passes, so a condition that already holds returns now_ at once.
// The returned time is a poll boundary: with poll 10 ms and done becoming true at 23 ms, the
// result is 30 ms.
std::optional<Nanos> Cluster::run_until(Nanos limit, const std::function<bool()>& done, Nanos poll) {
    for (;;) {
        if (done()) return now_;
        if (now_ >= limit) return std::nullopt;
        run_until(std::min(limit, now_ + poll));
    }
}

void Cluster::at(Nanos t, std::function<void()> action) { push(t, Action{std::move(action)}); }

// ---- nodes ----

const core::Core& Cluster::core(std::size_t i) const {
    const Node& n = nodes_.at(i);
    if (!n.core) throw std::logic_error(n.name + " has not started");
    return *n.core;
}

std::optional<std::size_t> Cluster::index_of(const core::SocketAddress& a) const {
    const auto it = by_address_.find(AddressKey{a.family, a.ip, a.port});
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
}

// Parses the digits after "node-" and then compares the whole name. This rejects leading zeros
// ("node-01"), an empty number and any wrapped overflow of a very long digit string.
std::optional<std::size_t> Cluster::index_of_name(core::ByteView name) const {
    const std::string_view text = proto::as_text(name);
    if (!text.starts_with("node-")) return std::nullopt;
    std::size_t i = 0;
    for (const char c : text.substr(5)) {
        if (c < '0' || c > '9') return std::nullopt;
        i = i * 10 + static_cast<std::size_t>(c - '0');
    }
    if (i >= nodes_.size() || nodes_[i].name != text) return std::nullopt;
    return i;
}

Cluster::Node& Cluster::live_node(std::size_t i) {
    Node& n = nodes_.at(i);
    if (!n.core) throw std::logic_error(n.name + " has not started");
    if (!n.up) throw std::logic_error(n.name + " has crashed");
    return n;
}

std::vector<core::SocketAddress> Cluster::seed_addresses() const {
    std::vector<core::SocketAddress> seeds;
    for (const std::size_t s : options_.seeds) seeds.push_back(nodes_.at(s).address);
    return seeds;
}

// Each start builds a fresh core. The epoch bump makes Rejoin events left over from an earlier
// start ignore themselves.
void Cluster::start_node(std::size_t i, Nanos uptime) {
    Node& n = nodes_.at(i);
    n.started_at = now_;
    n.uptime = uptime;
    core::LocalIdentity identity{{n.name.begin(), n.name.end()}, {}, n.address, n.generation};
    auto created = core::Core::create(options_.config(i), std::move(identity), n.uptime, n.core_seed, n.keystream_seed);
    if (!created) {
        throw std::invalid_argument(n.name + ": settings refused: " + std::string(created.error().field) + " " +
                                    std::string(created.error().reason));
    }
    n.core = std::move(*created);
    n.up = true;
    ++n.epoch;
    // Because now_ equals started_at here, the join is stamped with protocol time n.uptime.
    // after_step also schedules the first tick, so only the else branch needs schedule_tick.
    if (options_.join_at_start && !options_.seeds.empty()) {
        n.core->on_command(n.uptime, core::command::Join{seed_addresses()});
        after_step(i, false);
    } else {
        schedule_tick(i, false);
    }
    const Nanos every = n.core->config().rejoin_interval.as_nanos();
    // A rejoin interval of 0 turns off the background rejoin.
    if (every != 0 && !options_.seeds.empty()) push(core::sat_add(now_, every), Rejoin{i, n.epoch});
}

std::uint64_t Cluster::command(std::size_t i, core::CoreCommand command) {
    Node& n = live_node(i);
    const std::uint64_t seq = n.core->on_command(protocol_now(n), std::move(command));
    after_step(i, false);
    return seq;
}

std::optional<core::output::Reply> Cluster::reply(std::size_t i, std::uint64_t seq) const {
    const auto& replies = nodes_.at(i).replies;
    const auto it = replies.find(seq);
    if (it == replies.end()) return std::nullopt;
    return it->second;
}

// Bumping tick_token voids any queued Tick. Clearing tick_at keeps schedule_tick from skipping a
// later tick whose time happens to match. The core object stays, so core(i) can still be read.
void Cluster::crash(std::size_t i) {
    Node& n = live_node(i);
    n.up = false;
    ++n.tick_token;
    n.tick_at.reset();
    crash_streams(i);
}

void Cluster::restart(std::size_t i) {
    Node& n = nodes_.at(i);
    if (!n.core) throw std::logic_error(n.name + " has not started");
    if (n.up) crash(i);
    // A generation is the start's wall-clock milliseconds: always newer.
    n.generation = std::max(n.generation + 1, 1 + now_ / core::kNanosPerMilli);
    // New seeds, so the restarted core does not replay its earlier random choices.
    draw_core_seeds(n);
    // Command numbers start over, so old replies and a pending rejoin would match the wrong
    // commands.
    n.rejoin_seq.reset();
    n.replies.clear();
    start_node(i, 0);
}

// All effects are carried out before outputs are taken, and the next deadline is read last, once
// the core has settled.
void Cluster::after_step(std::size_t i, bool after_tick) {
    Node& n = nodes_[i];
    while (auto effect = n.core->next_effect()) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, core::effect::SendDatagram>) send_datagram(i, e);
                if constexpr (std::is_same_v<T, core::effect::OpenStream>) open_stream(i, e);
                if constexpr (std::is_same_v<T, core::effect::SendOnStream>) send_on_stream(i, e);
                if constexpr (std::is_same_v<T, core::effect::CloseStream>) close_stream(i, e.id);
            },
            *effect);
    }
    while (auto out = n.core->next_output()) take_output(i, std::move(*out));
    schedule_tick(i, after_tick);
}

void Cluster::take_output(std::size_t i, core::CoreOutput output) {
    Node& n = nodes_[i];
    trace_.add_u64(now_);
    trace_.add_u64(i);
    hash_output(trace_, output);
    if (const auto* r = std::get_if<core::output::Reply>(&output)) {
        n.replies.emplace(r->seq, *r);
        // Clearing rejoin_seq when its reply arrives lets the next Rejoin event issue a new join.
        if (n.rejoin_seq == r->seq) n.rejoin_seq.reset();
    }
    if (observer_) observer_(i, now_, output);
    if (options_.record_outputs) n.outputs.push_back({now_, std::move(output)});
}

void Cluster::schedule_tick(std::size_t i, bool after_tick) {
    Node& n = nodes_[i];
    const Nanos local_now = protocol_now(n);
    Nanos deadline = n.core->next_deadline();
    // Only checked after a tick. After a datagram or command, a past deadline just means a tick is
    // due now.
    if (after_tick && deadline <= local_now) {
        // The core would be ticked again at once, forever: note it and go on
        // a little later so the run still ends.
        ++faults_.spins;
        deadline = local_now + millis(1);
    }
    // Converts the core's protocol-time deadline to simulation time: started_at + (deadline -
    // uptime). Example: uptime 100 s, started at 2 s, deadline 101.5 s gives 3.5 s. A deadline at
    // or below uptime runs now.
    const Nanos at = deadline <= n.uptime ? now_ : std::max(core::sat_add(deadline - n.uptime, n.started_at), now_);
    // A tick already queued for this exact time is kept. Otherwise the new token voids the older
    // queued tick.
    if (n.tick_at == at) return;
    n.tick_at = at;
    push(at, Tick{i, ++n.tick_token});
}

void Cluster::on_tick_event(const Tick& t) {
    Node& n = nodes_[t.node];
    if (!n.up || t.token != n.tick_token) return;
    n.tick_at.reset();
    n.core->on_tick(protocol_now(n));
    after_step(t.node, true);
}

void Cluster::on_rejoin(const Rejoin& r) {
    const std::size_t i = r.node;
    Node& n = nodes_[i];
    // Events from a crashed node or an earlier start drop out here. The next rejoin is queued
    // before the remaining checks, so skipping one round keeps the cycle going.
    if (!n.up || r.epoch != n.epoch) return;
    push(core::sat_add(now_, n.core->config().rejoin_interval.as_nanos()), Rejoin{i, n.epoch});
    const core::Core& c = *n.core;
    // Only one background join is outstanding at a time, and none is issued once the node has
    // left.
    if (n.rejoin_seq || c.local().state == core::MemberState::Left) return;

    // The node's own rule, so a scenario tests what a real node does.
    const std::vector<core::SocketAddress> seeds = seed_addresses();
    std::vector<core::SocketAddress> kept = core::choose_rejoin_seeds(c.local(), c.table(), seeds).kept;
    if (kept.empty()) return;
    n.rejoin_seq = n.core->on_command(protocol_now(n), core::command::Join{std::move(kept)});
    after_step(i, false);
}

// ---- datagrams ----

Nanos Cluster::draw_latency() { return options_.link.base_latency + net_rng_.below(options_.link.jitter); }

// Each loss adds the current timeout, which then doubles. With rto 200 ms and two losses in a row,
// the result is 200 + 400 = 600 ms.
Nanos Cluster::draw_retransmissions(Nanos rto) {
    Nanos total = 0;
    while (net_rng_.chance(options_.link.loss)) {
        total = core::sat_add(total, rto);
        rto = core::sat_mul(rto, 2);
    }
    return total;
}

void Cluster::send_datagram(std::size_t from, core::effect::SendDatagram& d) {
    NodeCounters& counters = nodes_[from].counters;
    ++counters.datagrams_sent;
    counters.datagram_bytes_sent += d.bytes.size();
    // An oversized datagram is only counted; it is still carried.
    if (d.bytes.size() > nodes_[from].core->config().udp_max_payload) ++faults_.oversized;
    const auto to = index_of(d.to);
    if (!to) {
        ++network_.datagrams_unroutable;
        return;
    }
    // A partition is checked here and again at delivery, so a cut made while a datagram is in
    // flight also drops it.
    if (partitions_.blocked(from, *to)) {
        ++network_.datagrams_cut;
        return;
    }
    const LinkModel& link = options_.link;
    // Loss, duplication and reordering are drawn from net_rng_ in a fixed order; reordering these
    // draws changes every later network outcome.
    if (net_rng_.chance(link.loss)) {
        ++network_.datagrams_lost;
        return;
    }
    const bool twice = net_rng_.chance(link.duplicate);
    // Each copy draws its own latency, so a duplicate can arrive before the original.
    for (int copy = twice ? 2 : 1; copy > 0; --copy) {
        Nanos delay = draw_latency();
        if (net_rng_.chance(link.reorder)) {
            ++network_.datagrams_reordered;
            delay += net_rng_.below(link.reorder_delay);
        }
        if (copy == 2) ++network_.datagrams_duplicated;
        // The duplicate (copy 2) is built first and copies the bytes, which leaves copy 1 free to
        // move them.
        push(now_ + delay, Datagram{*to, from, copy == 2 ? d.bytes : std::move(d.bytes)});
    }
}

void Cluster::deliver_datagram(Datagram& d) {
    Node& n = nodes_[d.to];
    // A datagram reaching a crashed node is counted and dropped without touching its core.
    if (!n.up) {
        ++network_.datagrams_to_down;
        return;
    }
    if (partitions_.blocked(d.from, d.to)) {
        ++network_.datagrams_cut;
        return;
    }
    ++n.counters.datagrams_delivered;
    // Delivered datagrams enter the trace hash with their time and receiver, so runs that differ
    // on the wire hash apart.
    trace_.add_u64(now_);
    trace_.add_u64(d.to);
    trace_.add(d.bytes);
    if (tap_) tap_(d.from, d.to, now_, d.bytes);
    // The core sees the sender's registered address as the source.
    n.core->on_datagram(protocol_now(n), nodes_[d.from].address, d.bytes);
    after_step(d.to, false);
}

}  // namespace corvane::sim
