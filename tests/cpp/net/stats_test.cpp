// The counters' names and values come out in one fixed order, the health
// score first, so that every reader shows the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "net/api.hpp"

namespace corvane::net {
namespace {

// Twenty-two names with local_health first; a reordering shows up as a failure at its position.
TEST(Stats, NamesInTheirFixedOrder) {
    const char* expected[] = {
        "local_health", "packets_received",   "decode_errors",     "decrypt_failures", "replays_dropped",
        "probes_sent",  "probes_failed",      "indirect_probes",   "missed_nacks",     "suspicions",
        "refutations",  "misdirected",        "name_conflicts",    "restarts",         "members_refused",
        "push_pulls",   "push_pull_failures", "push_pulls_served", "state_too_large",  "gossip_too_large",
        "tcp_pings",    "tcp_ping_acks",
    };
    // The size check comes first so the loop never indexes past the end of expected.
    ASSERT_EQ(kStatNames.size(), std::size(expected));
    for (std::size_t i = 0; i < kStatNames.size(); ++i) EXPECT_EQ(kStatNames[i], expected[i]) << "position " << i;
}

// Every value lands beside its own name: each counter gets a value of its
// own and is looked up by name.
TEST(Stats, EachValueBesideItsName) {
    NodeStats n;
    // 4,000,000,000 does not fit in a signed 32-bit integer, so a narrowing of the health value
    // would show.
    n.local_health = 4'000'000'000u;
    core::Stats& s = n.stats;
    const std::pair<const char*, std::uint64_t*> fields[] = {
        {"packets_received", &s.packets_received},
        {"decode_errors", &s.decode_errors},
        {"decrypt_failures", &s.decrypt_failures},
        {"replays_dropped", &s.replays_dropped},
        {"probes_sent", &s.probes_sent},
        {"probes_failed", &s.probes_failed},
        {"indirect_probes", &s.indirect_probes},
        {"missed_nacks", &s.missed_nacks},
        {"suspicions", &s.suspicions},
        {"refutations", &s.refutations},
        {"misdirected", &s.misdirected},
        {"name_conflicts", &s.name_conflicts},
        {"restarts", &s.restarts},
        {"members_refused", &s.members_refused},
        {"push_pulls", &s.push_pulls},
        {"push_pull_failures", &s.push_pull_failures},
        {"push_pulls_served", &s.push_pulls_served},
        {"state_too_large", &s.state_too_large},
        {"gossip_too_large", &s.gossip_too_large},
        {"tcp_pings", &s.tcp_pings},
        {"tcp_ping_acks", &s.tcp_ping_acks},
    };
    // Values start at 2^40 and each counter gets its own, so truncation to 32 bits or two swapped
    // counters both change a compared value.
    std::uint64_t next = 1ull << 40;
    for (const auto& [name, field] : fields) *field = next++;

    const auto values = stat_values(n);
    EXPECT_EQ(values[0], 4'000'000'000u);
    std::set<std::string> seen;
    for (const auto& [name, field] : fields) {
        std::size_t at = 0;
        while (at < kStatNames.size() && kStatNames[at] != name) ++at;
        ASSERT_LT(at, kStatNames.size()) << name;
        EXPECT_EQ(values[at], *field) << name;
        seen.insert(name);
    }
    // Every counter except local_health was found once, so 21 names were seen.
    EXPECT_EQ(seen.size(), kStatCount - 1);
}

}  // namespace
}  // namespace corvane::net
