#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/io_records.hpp"

namespace corvane::net {

// The node's counters as readers see them: the core's counters and the
// local health score, copied together under one lock.
struct NodeStats {
    std::uint32_t local_health = 0;
    core::Stats stats;
};

inline constexpr std::size_t kStatCount = 22;

// The counters' names in the one order every reader shows them in: the
// health score first, then the core's counters as the core declares them.
inline constexpr std::array<std::string_view, kStatCount> kStatNames{
    "local_health", "packets_received",   "decode_errors",     "decrypt_failures", "replays_dropped",
    "probes_sent",  "probes_failed",      "indirect_probes",   "missed_nacks",     "suspicions",
    "refutations",  "misdirected",        "name_conflicts",    "restarts",         "members_refused",
    "push_pulls",   "push_pull_failures", "push_pulls_served", "state_too_large",  "gossip_too_large",
    "tcp_pings",    "tcp_ping_acks",
};

// The values in the order of `kStatNames`.
std::array<std::uint64_t, kStatCount> stat_values(const NodeStats& stats) noexcept;

}  // namespace corvane::net
