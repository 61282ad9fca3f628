// How the membership core's hot paths grow with the member table: one
// member update through the datagram path, one broadcast enqueue, one
// datagram assembly and one gossip round, at 1,000, 10,000 and 100,000
// members, and the heap each member costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core_alloc_hook.hpp"
#include "core_fixture.hpp"
#include "core_summary.hpp"

namespace corvane::bench {

namespace {

const std::vector<std::size_t> kSizes{1'000, 10'000, 100'000};
constexpr double kGrowthGoal = 2.0;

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
        sent.clear();
        packets.clear();
        for (std::size_t k = 0; k < kBatch; ++k) {
            const std::size_t i = picker.next();
            sent.emplace_back(i, f.bump(i));
            packets.push_back(f.packets().alive(i, sent.back().second));
        }
    };
    make_batch();
    const proto::SocketAddress peer = member_address(0);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            state.PauseTiming();
            drain(c);
            make_batch();
            next = 0;
            state.ResumeTiming();
        }
        c.on_datagram(kBenchNow, peer, packets[next++]);
    }
    const auto [last, incarnation] = sent[next - 1];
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
    };
    make_batch();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == updates.size()) {
            state.PauseTiming();
            make_batch();
            next = 0;
            state.ResumeTiming();
        }
        core::CoreTestAccess{c}.queue_broadcast(std::move(updates[next++]), false);
    }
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

// One gossip round: the choice of targets among the gossip-eligible members
// and a datagram to each, filled from a queue kept as above.
void gossip(benchmark::State& state) {
    FilledCore f(table_size(state));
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
        inside.gossip(kBenchNow);
        sent += inside.effects().size();
        inside.effects().clear();
    }
    if (sent == 0) state.SkipWithError("a gossip round sent nothing");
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

    // An update too large for any datagram removes the member's queued
    // broadcast, which is the quickest way to the empty queue that gossip
    // leaves behind in the end.
    const proto::Bytes oversized(c->config().udp_max_payload, 'x');
    for (std::size_t i = 0; i < n; ++i)
        core::CoreTestAccess{*c}.queue_broadcast(
            core::update::Alive{member_name(i), oversized, member_address(i), member_generation(i), 1, 1, 1}, false);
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
    print_core_summary(reporter, {"update", "enqueue", "assemble", "gossip"}, kSizes, memory, kGrowthGoal, stdout);
    // A missed growth goal depends on the machine and is only reported; a
    // benchmark that failed its own checks is a fault.
    return reporter.any_error() ? 1 : 0;
}
