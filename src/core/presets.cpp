// The numbers of the lan, wan and local presets.
#include "core/presets.hpp"

namespace corvane::core {

// Every preset has a case; a value outside the enum, such as one read back as 3, falls through to
// "lan".
std::string_view preset_name(Preset preset) noexcept {
    switch (preset) {
        case Preset::Lan:
            return "lan";
        case Preset::Wan:
            return "wan";
        case Preset::Local:
            return "local";
    }
    return "lan";
}

// Tries each preset's name in turn, so only an exact, case-sensitive match of "lan", "wan" or
// "local" gives a preset; anything else gives nullopt.
std::optional<Preset> preset_from_name(std::string_view name) noexcept {
    for (Preset p : {Preset::Lan, Preset::Wan, Preset::Local})
        if (preset_name(p) == name) return p;
    return std::nullopt;
}

// The values set before the switch are the same for every preset; the switch then sets the probe,
// suspicion, gossip and push-pull pace and the TCP fallback.
CoreSettings preset_settings(Preset preset) {
    CoreSettings c;
    c.cluster = "default";
    c.indirect_checks = 3;
    c.suspicion_max_mult = 6;
    c.expected_confirmations = 3;
    c.awareness_max = 8;
    c.local_health = true;
    c.nacks = true;
    c.dynamic_suspicion = true;
    c.buddy_system = true;
    c.dead_reclaim = Duration::from_secs(30);
    c.gossip_nodes = 3;
    c.gossip_to_the_dead = Duration::from_secs(30);
    c.retransmit_mult = 4;
    c.reconnect_interval = Duration::from_secs(30);
    c.rejoin_interval = Duration::from_secs(60);
    c.udp_max_payload = 1400;
    c.max_stream_frame = 8388608;
    c.max_meta_bytes = 512;
    c.tcp_timeout = Duration::from_secs(10);
    c.join_retries = 3;
    c.max_members = 8192;
    c.max_new_members_per_packet = 1024;

    // Only the pace of probing, suspicion, gossip and push-pull, and the TCP
    // fallback, differ between the presets.
    switch (preset) {
        case Preset::Lan:
            // In this preset the probe timeout is half the probe interval, 500 of 1000 ms; Wan
            // waits 3 of 5 s, Local 100 of 200 ms.
            c.probe_interval = Duration::from_millis(1000);
            c.probe_timeout = Duration::from_millis(500);
            c.tcp_fallback_ping = true;
            // The suspicion multiplier rises with the slower preset: 3 for Local, 4 for Lan, 6 for
            // Wan.
            c.suspicion_mult = 4;
            c.gossip_interval = Duration::from_millis(200);
            c.push_pull_interval = Duration::from_secs(30);
            break;
        case Preset::Wan:
            c.probe_interval = Duration::from_secs(5);
            c.probe_timeout = Duration::from_secs(3);
            c.tcp_fallback_ping = true;
            c.suspicion_mult = 6;
            c.gossip_interval = Duration::from_millis(500);
            c.push_pull_interval = Duration::from_secs(60);
            break;
        case Preset::Local:
            c.probe_interval = Duration::from_millis(200);
            c.probe_timeout = Duration::from_millis(100);
            // Local is the one preset that turns the TCP fallback ping off.
            c.tcp_fallback_ping = false;
            c.suspicion_mult = 3;
            c.gossip_interval = Duration::from_millis(200);
            c.push_pull_interval = Duration::from_secs(15);
            break;
    }
    // Returned by value, so each call gives a fresh record that the caller can change freely.
    return c;
}

}  // namespace corvane::core
