#include "core_piggyback_bench.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "core_alloc_hook.hpp"
#include "core_fixture.hpp"

namespace corvane::bench {

namespace {

// The member that pings the bench core.
constexpr std::size_t kPinger = 1;

// Member i's queued broadcast: an Alive with up to 128 bytes of metadata,
// or a Suspect from a member whose name has 1 to 64 bytes, the choice and
// the length fixed by i. The sizes spread over a few hundred values, so a
// datagram skips entries that no longer fit and passes over sizes it used up.
core::MemberUpdate varied_update(std::size_t i) {
    std::uint64_t h = (i + 1) * 0x9e37'79b9'7f4a'7c15ULL;
    h ^= h >> 29;
    const std::size_t length = static_cast<std::size_t>(h >> 8);
    if ((h & 1) != 0)
        return core::update::Alive{
            member_name(i), proto::Bytes(length % 129, 'm'), member_address(i), member_generation(i), 2, 1, 1};
    return core::update::Suspect{member_name(i), proto::Bytes(1 + length % 64, 's'), member_generation(i), 2};
}

// Queues the varied broadcast of every member that has none. Returns the
// allocations it made, which are not the operation's.
std::uint64_t refill_varied(FilledCore& f) {
    const std::uint64_t before = allocations_made();
    core::CoreTestAccess inside{f.core()};
    for (std::size_t i = 0; i < f.members(); ++i)
        if (!f.core().broadcasts().contains(member_name(i))) inside.queue_broadcast(varied_update(i), false);
    return allocations_made() - before;
}

// A core of `members` whose queue holds a varied broadcast per member.
bool varied_ready(benchmark::State& state, FilledCore& f) {
    const char* why = nullptr;
    if (!f.check(why)) {
        state.SkipWithError(why);
        return false;
    }
    core::CoreTestAccess inside{f.core()};
    for (std::size_t i = 0; i < f.members(); ++i) inside.queue_broadcast(varied_update(i), false);
    drain(f.core());
    return true;
}

// Refills the queue, out of the timing, once half of it has gone. Returns
// the allocations the refill made, which are not the operation's.
std::uint64_t refill_when_half_gone(benchmark::State& state, FilledCore& f) {
    if (f.core().broadcasts().size() >= f.members() / 2) return 0;
    state.PauseTiming();
    const std::uint64_t made = refill_varied(f);
    state.ResumeTiming();
    return made;
}

proto::Bytes ping_packet(const core::Core& c) {
    const proto::Bytes source = member_name(kPinger);
    const proto::Message ping = proto::Ping{7, c.local().name, source, member_address(kPinger)};
    auto codec = c.config().trial_codec();
    proto::Bytes out;
    if (!codec || !codec->seal(proto::PacketKind::Datagram, std::span(&ping, 1), proto::Nonce{}, out)) return {};
    return out;
}

// Sets a counter to `total` over the iterations.
void per_op(benchmark::State& state, const char* name, std::uint64_t total) {
    state.counters[name] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}

// A Ping from a live member, answered with an Ack that piggybacks as many
// broadcasts as fit: the whole datagram path, from opening to the sealed
// reply. The queue holds between half and all of the varied broadcasts.
void ping_reply(benchmark::State& state) {
    FilledCore f(static_cast<std::size_t>(state.range(0)));
    if (!varied_ready(state, f)) return;
    core::Core& c = f.core();
    const proto::Bytes ping = ping_packet(c);
    const proto::SocketAddress from = member_address(kPinger);
    std::uint64_t unanswered = 0;
    std::uint64_t excluded = 0;
    std::uint64_t bytes = 0;
    const std::uint64_t before = allocations_made();
    for (auto _ : state) {
        excluded += refill_when_half_gone(state, f);
        c.on_datagram(kBenchNow, from, ping);
        const auto effect = c.next_effect();
        if (const auto* reply = effect ? std::get_if<core::effect::SendDatagram>(&*effect) : nullptr)
            bytes += reply->bytes.size();
        else
            ++unanswered;
        drain(c);
    }
    const std::uint64_t allocations = allocations_made() - before - excluded;
    if (unanswered > 0) state.SkipWithError("a Ping was not answered");
    per_op(state, "allocs", allocations);
    per_op(state, "datagram_bytes", bytes);
}

// One gossip round over the same queue: the choice of targets and a
// datagram of broadcasts to each.
void gossip_round(benchmark::State& state) {
    FilledCore f(static_cast<std::size_t>(state.range(0)));
    if (!varied_ready(state, f)) return;
    core::Core& c = f.core();
    core::CoreTestAccess inside{c};
    std::uint64_t sent = 0;
    std::uint64_t excluded = 0;
    const std::uint64_t before = allocations_made();
    for (auto _ : state) {
        excluded += refill_when_half_gone(state, f);
        sent += gossip_and_count(inside);
    }
    const std::uint64_t allocations = allocations_made() - before - excluded;
    if (sent == 0) state.SkipWithError("a gossip round sent nothing");
    per_op(state, "allocs", allocations);
    per_op(state, "datagrams", sent);
}

}  // namespace

void register_piggyback_benchmarks(const std::vector<std::size_t>& sizes) {
    const auto add = [&](const char* name, void (*fn)(benchmark::State&)) {
        auto* b = benchmark::RegisterBenchmark((std::string("core/") + name).c_str(), fn);
        for (const std::size_t n : sizes) b->Arg(static_cast<std::int64_t>(n));
        b->Unit(benchmark::kNanosecond);
    };
    add("ping_reply", ping_reply);
    add("gossip_round", gossip_round);
}

}  // namespace corvane::bench
