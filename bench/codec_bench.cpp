/*
 * Registers six Google Benchmark cases that time the protocol codec's datagram path beside a bare
 * AEAD over the same payload, each reporting allocations per operation and payload bytes per
 * second. Every case reads the shared fixture, takes the allocation count just before its timed
 * loop and reports the difference after it, so setup such as reserving buffers stays outside the
 * figure. The sealing cases take a fresh nonce from an incrementing counter on each iteration. The
 * open-only cases reuse one prepared packet, and with it one nonce. register_codec_benchmarks is
 * what makes the six visible to the benchmark runner.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <span>

#include "bench_support.hpp"
#include "fixture.hpp"
#include "raw_aead.hpp"
#include "registration.hpp"

// A full datagram through the codec (encode, encrypt, then authenticate,
// decrypt and validate a fresh copy) beside the bare AEAD over the same bytes.
// Both sides copy the 1,400 received bytes each time, as the node does when it
// takes a datagram into its receive buffer.

namespace corvane::bench {
namespace {

using benchmark::State;
using proto::PacketKind;
using Packet = std::array<std::uint8_t, kDatagramLimit>;

void seal_open_codec(State& state) {
    const Fixture& f = fixture();
    const proto::Codec& codec = *f.codec;
    proto::Bytes out;
    // Reserving the full datagram limit once lets out.clear() keep its capacity across iterations,
    // so sealing need not grow the buffer; any growth would show in allocs/op.
    out.reserve(kDatagramLimit);
    Packet received{};
    std::uint64_t counter = 0;
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        out.clear();
        // Pre-incrementing gives the first iteration count 1 and each later iteration a count not
        // used before in this run.
        const auto sealed = codec.seal(PacketKind::Datagram, f.datagram_messages, nonce_for(++counter), out);
        // Only the sealed length is copied and handed to open, so the codec sees exactly the bytes
        // it produced.
        std::memcpy(received.data(), out.data(), out.size());
        const auto opened = codec.open(PacketKind::Datagram, std::span(received.data(), out.size()));
        // Google Benchmark expects the loop to be left after SkipWithError, so the break ends the
        // case at its first failure.
        if (!sealed || !opened) {
            state.SkipWithError("codec refused its own datagram");
            break;
        }
        // DoNotOptimize on the message count and ClobberMemory keep the compiler from discarding
        // the open as unused work.
        benchmark::DoNotOptimize(opened->count());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

void seal_open_raw(State& state) {
    const Fixture& f = fixture();
    const RawAead aead(f);
    Packet packet{};
    Packet received{};
    std::uint64_t counter = 0;
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        const proto::Nonce nonce = nonce_for(++counter);
        aead.seal(packet.data(), f.datagram_payload.data(), kDatagramPayload, nonce);
        std::memcpy(received.data(), packet.data(), packet.size());
        if (!aead.open(received.data(), kDatagramPayload, nonce)) {
            state.SkipWithError("raw AEAD refused its own packet");
            break;
        }
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

void seal_codec(State& state) {
    const Fixture& f = fixture();
    const proto::Codec& codec = *f.codec;
    proto::Bytes out;
    out.reserve(kDatagramLimit);
    std::uint64_t counter = 0;
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        out.clear();
        if (!codec.seal(PacketKind::Datagram, f.datagram_messages, nonce_for(++counter), out)) {
            state.SkipWithError("codec refused to seal");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

void seal_raw(State& state) {
    const Fixture& f = fixture();
    const RawAead aead(f);
    Packet packet{};
    std::uint64_t counter = 0;
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        // There is no output buffer to clear here: the raw path writes into the same fixed array
        // on every iteration.
        aead.seal(packet.data(), f.datagram_payload.data(), kDatagramPayload, nonce_for(++counter));
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

void open_codec(State& state) {
    const Fixture& f = fixture();
    const proto::Codec& codec = *f.codec;
    Packet received{};
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        std::memcpy(received.data(), f.sealed_datagram.data(), received.size());
        const auto opened = codec.open(PacketKind::Datagram, received);
        if (!opened) {
            state.SkipWithError("codec refused to open its own datagram");
            break;
        }
        benchmark::DoNotOptimize(opened->count());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

void open_raw(State& state) {
    const Fixture& f = fixture();
    const RawAead aead(f);
    // One nonce serves every iteration, because the same sealed packet is opened again and again.
    const proto::Nonce nonce = nonce_for(0);
    Packet sealed{};
    aead.seal(sealed.data(), f.datagram_payload.data(), kDatagramPayload, nonce);
    Packet received{};
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        // aead.open takes a writable pointer, so the sealed bytes are restored from the untouched
        // copy before every attempt.
        std::memcpy(received.data(), sealed.data(), received.size());
        if (!aead.open(received.data(), kDatagramPayload, nonce)) {
            state.SkipWithError("raw AEAD refused its own packet");
            break;
        }
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    report_bytes(state, kDatagramPayload);
}

}  // namespace

void register_codec_benchmarks() {
    benchmark::RegisterBenchmark(names::kSealOpenCodec, seal_open_codec);
    benchmark::RegisterBenchmark(names::kSealOpenRaw, seal_open_raw);
    benchmark::RegisterBenchmark(names::kSealCodec, seal_codec);
    // seal_raw and open_raw are registered under the encrypt and decrypt names, which are the
    // names the summary looks up.
    benchmark::RegisterBenchmark(names::kEncryptRaw, seal_raw);
    benchmark::RegisterBenchmark(names::kOpenCodec, open_codec);
    benchmark::RegisterBenchmark(names::kDecryptRaw, open_raw);
}

}  // namespace corvane::bench
