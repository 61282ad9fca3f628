#include "net/stats.hpp"

namespace corvane::net {

// A counter added to the core without a name here would silently go
// missing from every reader's view.
static_assert(sizeof(core::Stats) == (kStatCount - 1) * sizeof(std::uint64_t),
              "every core counter needs its name in kStatNames");

std::array<std::uint64_t, kStatCount> stat_values(const NodeStats& n) noexcept {
    const core::Stats& s = n.stats;
    return {
        n.local_health, s.packets_received,   s.decode_errors,     s.decrypt_failures, s.replays_dropped,
        s.probes_sent,  s.probes_failed,      s.indirect_probes,   s.missed_nacks,     s.suspicions,
        s.refutations,  s.misdirected,        s.name_conflicts,    s.restarts,         s.members_refused,
        s.push_pulls,   s.push_pull_failures, s.push_pulls_served, s.state_too_large,  s.gossip_too_large,
        s.tcp_pings,    s.tcp_ping_acks,
    };
}

}  // namespace corvane::net
