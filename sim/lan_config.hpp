/*
 * Builds the protocol settings the simulator, tests and benchmarks run under, as one function that
 * fills and returns a fresh CoreConfig by value, so each caller can change its own copy without
 * touching anyone else's.
 */
#pragma once

#include "core/config.hpp"

namespace corvane::sim {

// The protocol settings of the lan preset, for tests, the simulator and
// benchmarks; the settings layer owns the presets users see.
inline core::CoreConfig lan_config() {
    using core::Duration;
    // Any field not set below keeps CoreConfig's own default.
    core::CoreConfig c;
    c.cluster = "default";
    c.probe_interval = Duration::from_millis(1000);
    c.probe_timeout = Duration::from_millis(500);
    c.indirect_checks = 3;
    c.tcp_fallback_ping = true;
    c.suspicion_mult = 4;
    c.suspicion_max_mult = 6;
    c.expected_confirmations = 3;
    c.awareness_max = 8;
    c.local_health = true;
    c.nacks = true;
    c.dynamic_suspicion = true;
    c.buddy_system = true;
    c.dead_reclaim = Duration::from_secs(30);
    c.gossip_interval = Duration::from_millis(200);
    c.gossip_nodes = 3;
    c.gossip_to_the_dead = Duration::from_secs(30);
    c.retransmit_mult = 4;
    c.push_pull_interval = Duration::from_secs(30);
    c.reconnect_interval = Duration::from_secs(30);
    c.rejoin_interval = Duration::from_secs(60);
    c.udp_max_payload = 1400;
    // In the simulator, a stream frame whose payload exceeds this only counts as an oversized
    // fault; it is still delivered.
    c.max_stream_frame = 8388608;
    c.max_meta_bytes = 512;
    c.tcp_timeout = Duration::from_secs(10);
    c.join_retries = 3;
    c.max_members = 8192;
    c.max_new_members_per_packet = 1024;
    return c;
}

}  // namespace corvane::sim
