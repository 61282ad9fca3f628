#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/presets.hpp"
#include "sim/cluster.hpp"
#include "sim/observe.hpp"

namespace corvane::sim::testing {

inline ClusterOptions lan_cluster(std::size_t nodes, std::uint64_t seed) {
    ClusterOptions o;
    o.nodes = nodes;
    o.seed = seed;
    return o;
}

inline double secs(Nanos t) { return static_cast<double>(t) / 1e9; }

// A core misbehaving where the simulator can see it: a spinning deadline,
// a broken frame, an effect on a stream it never had, a stream never closed.
inline void expect_no_core_faults(const Cluster& c) {
    const CoreFaults& f = c.faults();
    EXPECT_EQ(f.spins, 0u);
    EXPECT_EQ(f.malformed_frames, 0u);
    EXPECT_EQ(f.unknown_streams, 0u);
    EXPECT_EQ(f.second_frames, 0u);
    EXPECT_EQ(f.oversized, 0u);
    // Every address a core sends to belongs to some node of the cluster.
    EXPECT_EQ(c.network().datagrams_unroutable, 0u);
    // Every stream ends within the stream timeout, one way or another.
    EXPECT_EQ(c.stale_connections(3 * core::preset_config(core::Preset::Lan).tcp_timeout.as_nanos()), 0u);
}

// Events of kind T about `subject`, over every node.
template <class T>
std::size_t count_about(const Cluster& c, std::size_t subject) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < c.size(); ++i) n += outputs_about<T>(c, i, subject).size();
    return n;
}

// Events of kind T about anyone, over every node.
template <class T>
std::size_t count_all(const Cluster& c) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < c.size(); ++i) n += outputs_of<T>(c, i).size();
    return n;
}

inline std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> v;
    for (std::size_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// What Lifeguard promises about detecting one crashed member among n, read
// from the settings.
struct DetectionBounds {
    Nanos first_suspicion;  // after the crash, by some member
    Nanos min_timeout;      // no death sooner than this after the first suspicion
    Nanos max_timeout;      // the suspicion timeout without any confirmation
    Nanos dissemination;    // for a death to reach every member
};

inline DetectionBounds detection_bounds(const core::CoreConfig& cfg, std::size_t n) {
    const Nanos period = cfg.probe_interval.as_nanos();
    // Members walk a fresh shuffle each round, so two probes of one target
    // by one member can lie almost two rounds apart; the failing probe ends
    // one period later. The first of n - 1 members is far quicker, but this
    // is the bound that holds for every one of them.
    const Nanos first = (2 * (n - 1) + 1) * period;
    const double scale = std::max(1.0, std::log10(static_cast<double>(n)));
    const auto min = static_cast<Nanos>(static_cast<double>(period * cfg.suspicion_mult) * scale);
    const Nanos max = n >= 3 ? min * cfg.suspicion_max_mult : min;
    // A death rides on every datagram for retransmit_mult x digits(n)
    // transmissions to gossip_nodes members per gossip round; allow those
    // rounds plus a few probe periods for piggybacking on probes.
    std::uint64_t digits = 1;
    for (std::size_t v = n; v >= 10; v /= 10) ++digits;
    const Nanos gossip = cfg.retransmit_mult * digits * cfg.gossip_interval.as_nanos();
    // The core takes the logarithm in fixed point, truncated: a millisecond
    // of slack covers the difference.
    return {first, min - millis(1), max, gossip + 3 * period};
}

}  // namespace corvane::sim::testing
