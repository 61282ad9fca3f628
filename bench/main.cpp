#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include "fixture.hpp"
#include "raw_aead.hpp"
#include "registration.hpp"
#include "summary.hpp"

namespace {

using corvane::bench::Fixture;

// The raw yardstick is only fair if it does the codec's work: opening the
// codec's own packet with the bare AEAD call shows that both authenticate
// the same bytes under the same key.
void check_raw_matches_codec(const Fixture& f) {
    std::array<std::uint8_t, corvane::bench::kDatagramLimit> packet{};
    std::copy(f.sealed_datagram.begin(), f.sealed_datagram.end(), packet.begin());
    const bool same =
        corvane::bench::RawAead(f).open(packet.data(), corvane::bench::kDatagramPayload, corvane::bench::nonce_for(0));
    std::printf("raw AEAD opens the codec's sealed datagram: %s\n",
                same ? "yes" : "NO (the codec authenticates other bytes than header + label)");
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium failed to initialise\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    try {
        // Built here, before any timing or allocation counting starts.
        check_raw_matches_codec(corvane::bench::fixture());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fflush(stdout);

    corvane::bench::register_codec_benchmarks();
    corvane::bench::register_decode_benchmarks();

    corvane::bench::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    return corvane::bench::print_summary(reporter, stdout);
}
