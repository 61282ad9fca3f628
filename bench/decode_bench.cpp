#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "bench_support.hpp"
#include "fixture.hpp"
#include "message_visit.hpp"
#include "registration.hpp"

// Receiving after decryption: the whole payload is validated, then iterated,
// every field read. Decoding only makes views into the packet, so each of
// these reports zero allocations per operation.

namespace corvane::bench {
namespace {

using benchmark::State;

void validate_iterate(State& state, proto::ByteView payload, std::uint64_t expected) {
    const Fixture& f = fixture();
    std::uint64_t checksum = 0;
    if (decode_all(payload, f.limits, checksum) != expected) {
        state.SkipWithError("payload did not decode to the messages it was built from");
        return;
    }
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_all(payload, f.limits, checksum));
        benchmark::DoNotOptimize(checksum);
    }
    report_allocations(state, before);
    report_bytes(state, payload.size());
}

void validate_iterate_datagram(State& state) {
    const Fixture& f = fixture();
    validate_iterate(state, f.datagram_payload, f.datagram_messages.size());
}

// Every kind, and a PushPullState's entries decoded one by one.
void validate_iterate_all_kinds(State& state) {
    const Fixture& f = fixture();
    std::uint64_t expected = f.all_kinds_messages.size();
    for (const auto& entries : f.entry_lists) expected += entries.size();
    validate_iterate(state, f.all_kinds_payload, expected);
}

// What a node does with a datagram: open it and act on every message.
void open_iterate(State& state) {
    const Fixture& f = fixture();
    const proto::Codec& codec = *f.codec;
    std::array<std::uint8_t, kDatagramLimit> received{};
    std::uint64_t checksum = 0;
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        std::memcpy(received.data(), f.sealed_datagram.data(), received.size());
        auto opened = codec.open(proto::PacketKind::Datagram, received);
        if (!opened) {
            state.SkipWithError("codec refused to open its own datagram");
            break;
        }
        benchmark::DoNotOptimize(iterate_all(*opened, checksum));
        benchmark::DoNotOptimize(checksum);
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

}  // namespace

void register_decode_benchmarks() {
    benchmark::RegisterBenchmark(names::kValidateIterate, validate_iterate_datagram);
    benchmark::RegisterBenchmark(names::kValidateIterateAllKinds, validate_iterate_all_kinds);
    benchmark::RegisterBenchmark(names::kOpenIterate, open_iterate);
}

}  // namespace corvane::bench
