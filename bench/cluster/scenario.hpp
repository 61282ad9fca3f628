#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/cluster.hpp"

namespace corvane::bench {

struct ScenarioSettings {
    std::size_t nodes = 100;
    double loss = 0.0;
    sim::Nanos steady = sim::seconds(300);  // quiet running, for false positives and traffic
    std::size_t crashes = 10;               // one after the other, for detection times
    std::uint64_t seed = 1;
    sim::Nanos join_limit = sim::seconds(600);
    sim::Nanos settle_limit = sim::seconds(900);
    sim::Nanos detection_limit = sim::seconds(180);
};

struct Detection {
    std::optional<sim::Nanos> first_suspicion;  // after the crash
    std::optional<sim::Nanos> dead_everywhere;  // after the crash
};

struct ScenarioFigures {
    std::optional<sim::Nanos> all_know_all;  // after the join storm began
    std::optional<sim::Nanos> settled;       // the storm's gossip has died down, after the storm began
    std::optional<sim::Nanos> one_update;    // one member's metadata change to reach every other member
    std::vector<Detection> detections;
    std::uint64_t false_suspicions = 0;        // MemberSuspect events about members that were up
    std::uint64_t false_suspicion_rounds = 0;  // distinct (member, incarnation) falsely suspected
    std::uint64_t false_deaths = 0;
    double member_hours = 0;  // over which false positives were counted
    double datagrams_per_member_s = 0;
    double udp_bytes_per_member_s = 0;
    double tcp_bytes_per_member_s = 0;
    double wall_per_sim_s = 0;       // while running quietly
    double cpu_us_per_member_s = 0;  // the same per member: what one real node spends
    double join_wall_s = 0;          // wall time of the join storm
    double probe_period_s = 0;
    std::uint64_t max_members_raised_to = 0;  // the preset's limit was below the cluster size
    std::uint64_t peak_rss_kib = 0;
};

ScenarioFigures run_scenario(const ScenarioSettings& settings);

}  // namespace corvane::bench
