// How the membership core's hot paths grow with the member table: one
// member update through the datagram path, one broadcast enqueue, one
// datagram assembly, one gossip round, one probe period and one reaping, at
// 1,000, 10,000 and 100,000 members, and the heap each member costs; a
// push-pull exchange, whose cost per member should stay flat; a gossip
// round and an indirect probe with settings that choose every member; and
// an answered Ping and a gossip round over broadcasts of varied sizes, with
// the heap allocations each makes; and what names chosen to collide in the
// indexes cost beside ordinary ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/member_table.hpp"
#include "core_alloc_hook.hpp"
#include "core_fixture.hpp"
#include "core_piggyback_bench.hpp"
#include "core_summary.hpp"
#include "tests/cpp/core/colliding_names.hpp"

namespace corvane::bench {

namespace {

const std::vector<std::size_t> kSizes{1'000, 10'000, 100'000};
constexpr double kGrowthGoal = 2.0;
// The table size of the benchmarks whose settings choose every member.
constexpr std::int64_t kEveryoneSize = 20'000;

// Inputs are made in batches outside the timed loop; a batch is large
// enough that pausing the timer to make the next one costs nothing per op.
constexpr std::size_t kBatch = 4096;

std::size_t table_size(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

// Picks members uniformly, so that the lookups miss the cache as often as a
// real cluster's would.
class MemberPicker {
public:
    explicit MemberPicker(std::size_t members) : pick_(0, members - 1) {}
    std::size_t next() { return pick_(rng_); }

private:
    std::mt19937_64 rng_{7};
    std::uniform_int_distribution<std::size_t> pick_;
};

bool ready(benchmark::State& state, const FilledCore& f) {
    const char* why = nullptr;
    if (f.check(why)) return true;
    state.SkipWithError(why);
    return false;
}

// Runs `op(k)` once an iteration, k counting the inputs of the current
// batch. `make_batch()` makes a batch outside the timed part, before the
// first iteration and whenever one is used up, and returns its size.
// Returns how many inputs of the last batch were used.
template <class MakeBatch, class Op>
std::size_t in_batches(benchmark::State& state, MakeBatch&& make_batch, Op&& op) {
    std::size_t size = make_batch();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == size) {
            state.PauseTiming();
            size = make_batch();
            next = 0;
            state.ResumeTiming();
        }
        op(next++);
    }
    return next;
}

// Member i of the synthetic cluster as the table holds it, Alive.
core::Member member_record(std::size_t i) {
    core::Member m;
    m.name = member_name(i);
    m.address = member_address(i);
    m.generation = member_generation(i);
    m.incarnation = 1;
    return m;
}

// An Alive with a higher incarnation for a member the table holds, through
// the whole datagram path: opening, the member rules, the table and the
// broadcast that replaces the member's queued one.
void update(benchmark::State& state) {
    FilledCore f(table_size(state));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    MemberPicker picker(f.members());
    // Who each datagram is about and the incarnation it carries, to check
    // afterwards that the last one sent took effect.
    std::vector<std::pair<std::size_t, std::uint32_t>> sent;
    std::vector<proto::Bytes> packets;
    const auto make_batch = [&] {
        drain(c);
        sent.clear();
        packets.clear();
        for (std::size_t k = 0; k < kBatch; ++k) {
            const std::size_t i = picker.next();
            sent.emplace_back(i, f.bump(i));
            packets.push_back(f.packets().alive(i, sent.back().second));
        }
        return kBatch;
    };
    const proto::SocketAddress peer = member_address(0);
    const std::size_t used =
        in_batches(state, make_batch, [&](std::size_t k) { c.on_datagram(kBenchNow, peer, packets[k]); });
    const auto [last, incarnation] = sent[used - 1];
    const core::Member* m = c.table().find(member_name(last));
    if (!m || m->incarnation != incarnation || c.table().size() != f.members())
        state.SkipWithError("an update did not reach the table");
    drain(c);
}

// Core::queue_broadcast of an Alive for a member whose older broadcast is
// queued, as the member rules do for every accepted change.
void enqueue(benchmark::State& state) {
    FilledCore f(table_size(state));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    MemberPicker picker(f.members());
    std::vector<core::MemberUpdate> updates;
    const auto make_batch = [&] {
        updates.clear();
        for (std::size_t k = 0; k < kBatch; ++k) {
            const std::size_t i = picker.next();
            f.bump(i);
            updates.push_back(f.update(i));
        }
        return kBatch;
    };
    in_batches(state, make_batch,
               [&](std::size_t k) { core::CoreTestAccess{c}.queue_broadcast(std::move(updates[k]), false); });
    if (c.broadcasts().size() != f.members() + 1) state.SkipWithError("an enqueue changed the queue's size");
}

// Core::send_datagram with nothing of its own to a live member, filled from
// a queue that starts with a broadcast for every member. Retired ones are
// queued again outside the timed loop once half of them have gone (each
// refill walks every member), so the queue holds between half and all.
void assemble(benchmark::State& state) {
    FilledCore f(table_size(state));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    core::CoreTestAccess inside{c};
    const proto::SocketAddress to = member_address(0);
    const std::uint32_t limit = inside.transmit_limit();
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (c.broadcasts().size() < f.members() / 2) {
            state.PauseTiming();
            f.refill_broadcasts();
            state.ResumeTiming();
        }
        if (!inside.send_datagram(to, true, {}, true, limit)) ++failed;
        if (!inside.effects().empty())
            bytes += std::get<core::effect::SendDatagram>(inside.effects().front()).bytes.size();
        inside.effects().clear();
    }
    if (failed > 0) state.SkipWithError("a datagram was not assembled");
    state.counters["datagram_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// Gossip rounds of a filled core, the queue kept as above.
void gossip_rounds(benchmark::State& state, FilledCore& f) {
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    core::CoreTestAccess inside{c};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        if (c.broadcasts().size() < f.members() / 2) {
            state.PauseTiming();
            f.refill_broadcasts();
            state.ResumeTiming();
        }
        sent += gossip_and_count(inside);
    }
    if (sent == 0) state.SkipWithError("a gossip round sent nothing");
}

// One gossip round: the choice of targets among the gossip-eligible members
// and a datagram to each.
void gossip(benchmark::State& state) {
    FilledCore f(table_size(state));
    gossip_rounds(state, f);
}

// A gossip round with `gossip_nodes` at the member count, a setting any
// node may be given: the choice of targets among all members must cost
// little beside the datagrams it leads to.
void gossip_to_all(benchmark::State& state) {
    core::CoreConfig config = bench_config();
    config.gossip_nodes = table_size(state);
    FilledCore f(table_size(state), std::move(config));
    gossip_rounds(state, f);
}

// The same with a quiet queue: one member's update, queued again before
// each round, which retires after its few datagrams and ends the round.
// What is left is mostly the choice of the targets.
void gossip_to_all_quiet(benchmark::State& state) {
    core::CoreConfig config = bench_config();
    config.gossip_nodes = table_size(state);
    FilledCore f(table_size(state), std::move(config));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    core::CoreTestAccess inside{c};
    f.empty_broadcasts();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        inside.queue_broadcast(f.update(0), false);
        state.ResumeTiming();
        sent += gossip_and_count(inside);
    }
    if (sent == 0) state.SkipWithError("a gossip round sent nothing");
}

// A probe period whose probe goes unanswered until every Alive member has
// been asked for an indirect probe, as with `indirect_checks` at the
// member count; the Ack then arrives, so the next period starts alike.
void indirect_to_all(benchmark::State& state) {
    core::CoreConfig config = bench_config();
    config.indirect_checks = table_size(state);
    FilledCore f(table_size(state), std::move(config));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    f.empty_broadcasts();
    drain(c);
    const proto::SocketAddress peer = member_address(0);
    std::uint32_t seq = static_cast<std::uint32_t>(c.stats().probes_sent);
    const core::Nanos timeout = c.config().probe_timeout.as_nanos();
    const std::uint64_t asked = c.stats().indirect_probes;
    std::vector<proto::Bytes> acks;
    const auto make_batch = [&] {
        acks.clear();
        for (std::size_t k = 0; k < kBatch; ++k) acks.push_back(f.packets().ack(++seq));
        return kBatch;
    };
    const std::size_t used = in_batches(state, make_batch, [&](std::size_t k) {
        const core::Nanos at = c.next_probe_tick();
        c.on_tick(at);
        drain(c);
        c.on_tick(at + timeout);
        drain(c);
        c.on_datagram(at + timeout + 1, peer, acks[k]);
        drain(c);
    });
    if (c.stats().probes_failed != 0 || c.stats().indirect_probes - asked < used * (f.members() - 1))
        state.SkipWithError("a probe period did not ask every member");
}

// One probe period of a quiet node: the tick that ends the answered probe,
// reaps, takes the next target from the probe order and sends its Ping,
// then the Ack's handling a millisecond later. Only the own Alive is
// queued, and it retires after the first few Pings, so no gossip rides
// along; the probe order is rebuilt and shuffled once per round of all
// members.
void probe_tick(benchmark::State& state) {
    FilledCore f(table_size(state));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    f.empty_broadcasts();
    drain(c);
    const proto::SocketAddress peer = member_address(0);
    // Each probe's Ping carries the next sequence number.
    std::uint32_t seq = static_cast<std::uint32_t>(c.stats().probes_sent);
    constexpr core::Nanos kAckDelay = 1'000'000;
    std::vector<proto::Bytes> acks;
    const auto make_batch = [&] {
        acks.clear();
        for (std::size_t k = 0; k < kBatch; ++k) acks.push_back(f.packets().ack(++seq));
        return kBatch;
    };
    in_batches(state, make_batch, [&](std::size_t k) {
        const core::Nanos at = c.next_probe_tick();
        c.on_tick(at);
        c.on_datagram(at + kAckDelay, peer, acks[k]);
        drain(c);
    });
    if (c.stats().probes_failed != 0 || c.table().live() != f.members()) state.SkipWithError("a probe went unanswered");
}

// Reaping: each call removes the one Dead member whose time has come from a
// table of `n`. Members are marked Dead in batches, at times one apart, and
// put back outside the timed part; so the queue of the dead holds a batch.
void reap(benchmark::State& state) {
    const std::size_t n = table_size(state);
    core::MemberTable table(bench_name_hasher());
    for (std::size_t i = 0; i < n; ++i) table.insert(member_record(i));
    constexpr core::Nanos kAfter = 30'000'000'000;
    // Members in a random order, taken a batch at a time.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    std::size_t taken = 0;
    std::vector<std::size_t> batch;
    core::Nanos time = kBenchNow;
    core::Nanos first_death = time;
    const auto make_batch = [&] {
        for (const std::size_t i : batch) table.insert(member_record(i));
        // Nothing probes here, so the newcomers would pile up for ever.
        table.clear_new_names();
        batch.clear();
        first_death = time;
        for (std::size_t k = 0; k < std::min(kBatch, n); ++k) {
            batch.push_back(order[taken++ % n]);
            core::Member* m = table.find(member_name(batch.back()));
            table.set_state(*m, core::MemberState::Dead, 1, time++);
        }
        return batch.size();
    };
    const std::size_t used = in_batches(state, make_batch, [&](std::size_t k) {
        table.reap(first_death + static_cast<core::Nanos>(k) + kAfter, kAfter);
    });
    if (table.size() != n - used) state.SkipWithError("a reap did not remove exactly one member");
}

// A member that comes back to life in the middle of a probe round: it
// joins the rest of the round at a random place, as every member does on
// a node that learns of a whole cluster over a few probe periods; then
// the next target is taken. Members are marked Dead in batches outside
// the timed part.
void rejoin(benchmark::State& state) {
    const std::size_t n = table_size(state);
    core::MemberTable table(bench_name_hasher());
    for (std::size_t i = 0; i < n; ++i) table.insert(member_record(i));
    core::Rng rng = core::Rng::from_seed(7);
    table.next_probe_target(rng);
    MemberPicker picker(n);
    std::vector<core::Member*> batch;
    const auto make_batch = [&] {
        batch.clear();
        for (std::size_t k = 0; k < kBatch; ++k) {
            core::Member* m = table.find(member_name(picker.next()));
            if (m->state != core::MemberState::Dead) table.set_state(*m, core::MemberState::Dead, 1, kBenchNow);
            batch.push_back(m);
        }
        return batch.size();
    };
    in_batches(state, make_batch, [&](std::size_t k) {
        core::Member& m = *batch[k];
        if (m.state == core::MemberState::Dead) table.set_state(m, core::MemberState::Alive, 2, kBenchNow);
        benchmark::DoNotOptimize(table.next_probe_target(rng));
    });
    if (table.size() != n) state.SkipWithError("the table lost members");
}

// Push-pulls that peers start with `frame`, one an iteration, each answered
// in full; the table must still hold `members` afterwards.
void serve_push_pulls(benchmark::State& state, core::Core& c, const proto::Bytes& frame, std::size_t members) {
    const std::uint64_t served = c.stats().push_pulls_served;
    core::StreamId next = 0;
    for (auto _ : state) {
        c.on_stream_reply(kBenchNow, core::kInboundStreamBit | ++next,
                          core::StreamReply{core::stream_reply::Frame{frame}});
        drain(c);
    }
    if (c.stats().push_pulls_served - served != next || c.table().size() != members)
        state.SkipWithError("a push-pull was not served");
}

// One push-pull that a peer starts: its state names every member at the
// incarnation the table holds, so the merge changes nothing; the core then
// sends its own state back. A quiet simulated cluster spends most of its
// time here. The counter gives the cost per member.
void push_pull(benchmark::State& state) {
    FilledCore f(table_size(state));
    if (!ready(state, f)) return;
    core::Core& c = f.core();
    f.empty_broadcasts();
    drain(c);
    serve_push_pulls(state, c, f.packets().state(f.members(), 1), f.members());
    state.counters["per_member"] = benchmark::Counter(
        static_cast<double>(f.members()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Hash flooding: anyone who can name members can choose names, and gossip
// carries them to every node. These are names found by counting whose hash,
// as the indexes took it before it was keyed, has its low 16 bits zero:
// under that hash all of them start their probes at one place. Beside them,
// ordinary names of the same shape. Made once, outside every timed part.
constexpr std::size_t kFloodMembers = 8'000;
constexpr unsigned kFloodBits = 16;
constexpr double kFloodGoal = 2.0;

const std::vector<proto::Bytes>& flood_names(bool colliding) {
    static const std::vector<proto::Bytes> ordinary = core::testing::names_colliding_unkeyed(kFloodMembers, 0);
    static const std::vector<proto::Bytes> chosen = core::testing::names_colliding_unkeyed(kFloodMembers, kFloodBits);
    return colliding ? chosen : ordinary;
}

// A fresh core learns of every name from Alive datagrams, as from a sender
// that introduces them a datagram at a time.
template <bool Colliding>
void feed_names(benchmark::State& state) {
    const std::vector<proto::Bytes>& names = flood_names(Colliding);
    const std::vector<proto::Bytes> packets = PacketMaker().alives(names, 1);
    bool complete = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = make_bench_core();
        drain(*c);
        state.ResumeTiming();
        feed(*c, packets);
        state.PauseTiming();
        complete = complete && c->table().size() == names.size();
        c.reset();
        state.ResumeTiming();
    }
    if (!complete) state.SkipWithError("a name did not reach the table");
}

// A push-pull that a peer starts with a state naming every member the
// table holds, at the incarnation it holds, as the push_pull benchmark.
template <bool Colliding>
void push_pull_names(benchmark::State& state) {
    const std::vector<proto::Bytes>& names = flood_names(Colliding);
    const PacketMaker maker;
    auto owned = make_bench_core();
    core::Core& c = *owned;
    feed(c, maker.alives(names, 1));
    drop_member_broadcasts(c, names);
    drain(c);
    serve_push_pulls(state, c, maker.state(names, 1), names.size());
}

// Heap held by the core for `n` members, counted by the global allocation
// hook around the fill. The datagrams are made before the first count.
MemoryFigures measure_memory(std::size_t n) {
    const std::vector<proto::Bytes> packets = PacketMaker().alives(0, n, 1);
    auto c = make_bench_core();
    drain(*c);
    const std::int64_t before = live_heap_bytes();
    feed(*c, packets);
    const std::int64_t filled = live_heap_bytes();

    drop_member_broadcasts(*c, n);
    const std::int64_t without_queue = live_heap_bytes();
    c->on_tick(c->next_probe_tick());
    drain(*c);
    const std::int64_t at_rest = live_heap_bytes();

    const double per = static_cast<double>(n);
    return {n, static_cast<double>(filled - before) / per, static_cast<double>(filled - without_queue) / per,
            static_cast<double>(at_rest - before) / per};
}

void register_benchmarks() {
    const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        auto* b = benchmark::RegisterBenchmark((std::string("core/") + name).c_str(), fn);
        for (const std::size_t n : kSizes) b->Arg(static_cast<std::int64_t>(n));
        b->Unit(benchmark::kNanosecond);
    };
    add("update", update);
    add("enqueue", enqueue);
    add("assemble", assemble);
    add("gossip", gossip);
    add("probe_tick", probe_tick);
    add("reap", reap);
    add("rejoin", rejoin);
    add("push_pull", push_pull);
    // Settings that choose every member, at one size.
    for (const auto& [name, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"gossip_to_all", gossip_to_all},
                                   {"gossip_to_all_quiet", gossip_to_all_quiet},
                                   {"indirect_to_all", indirect_to_all}})
        benchmark::RegisterBenchmark((std::string("core/") + name).c_str(), fn)
            ->Arg(kEveryoneSize)
            ->Unit(benchmark::kMillisecond);
    register_piggyback_benchmarks(kSizes);

    const auto add_flood = [](const char* name, void (*ordinary)(benchmark::State&),
                              void (*colliding)(benchmark::State&)) {
        benchmark::RegisterBenchmark((std::string("core/") + name + "/ordinary").c_str(), ordinary)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("core/") + name + "/colliding").c_str(), colliding)
            ->Unit(benchmark::kMicrosecond);
    };
    add_flood("feed_names", feed_names<false>, feed_names<true>);
    add_flood("push_pull_names", push_pull_names<false>, push_pull_names<true>);
}

}  // namespace

}  // namespace corvane::bench

int main(int argc, char** argv) {
    using namespace corvane::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<MemoryFigures> memory;
    try {
        for (const std::size_t n : kSizes) memory.push_back(measure_memory(n));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    register_benchmarks();
    CoreSummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    print_core_summary(reporter, {"update", "enqueue", "assemble", "gossip", "probe_tick", "reap", "ping_reply"},
                       {"ping_reply", "gossip_round"}, kSizes, memory, kGrowthGoal, stdout);
    print_flood_summary(reporter, {"feed_names", "push_pull_names"}, kFloodMembers, kFloodGoal, stdout);
    // A missed growth goal depends on the machine and is only reported; a
    // benchmark that failed its own checks is a fault.
    return reporter.any_error() ? 1 : 0;
}
