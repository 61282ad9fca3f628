#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/address.hpp"

namespace corvane::bench {

// Who is at the other end: a node answers with Acks, an echo with the ping
// itself.
enum class Answerer { Node, Echo };

struct LoadSettings {
    proto::SocketAddress target;
    std::string target_name;
    Answerer answerer = Answerer::Node;
    std::chrono::milliseconds warmup{500};
    std::chrono::milliseconds measure{5000};
    // Pings in flight at once.
    std::uint32_t window = 32;
    // Silence this long means the pings in flight were lost.
    std::chrono::milliseconds loss_timeout{50};
};

struct LoadFigures {
    bool reached = false;  // the first ping was answered
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t stalls = 0;  // windows given up as lost
    std::uint64_t probes_answered = 0;
    std::size_t ping_bytes = 0;
    double seconds = 0;
    // CPU time over the measured span: the load generator's own thread, and
    // the rest of the process, which is the answering side.
    double client_cpu_seconds = 0;
    double answerer_cpu_seconds = 0;

    double rate() const noexcept { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
    // The answering side's CPU time per answer, in microseconds.
    double answerer_micros_per_answer() const noexcept {
        return answered > 0 ? answerer_cpu_seconds * 1e6 / static_cast<double>(answered) : 0;
    }
};

// Sends plaintext pings from one loopback socket, keeping `window` of them
// unanswered, and counts the answers over the measured span. Against a node
// the first ping announces the sender, which then answers the node's own
// probes so it stays a live member throughout.
LoadFigures run_ping_load(const LoadSettings& settings);

}  // namespace corvane::bench
