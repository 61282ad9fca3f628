// One benchmark scenario: a join storm, a quiet stretch, then crashes one
// after the other, with the outputs of every node watched as they happen
// (recording them all would take gigabytes at 10,000 nodes).
#include "scenario.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "core/presets.hpp"
#include "proto/meta_tags.hpp"

namespace corvane::bench {

namespace {

using sim::Nanos;

double secs(Nanos t) { return static_cast<double>(t) / 1e9; }

std::uint64_t peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

class WallClock {
public:
    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Watches every node's events: suspicions and deaths of members that are
// in fact up are false; those of the current victim time its detection.
class Watcher {
public:
    explicit Watcher(sim::Cluster& cluster) : cluster_(cluster), saw_death_(cluster.size(), false) {}

    void counting(bool on) { counting_ = on; }

    void watch_victim(std::size_t victim, Nanos crashed_at) {
        victim_ = victim;
        crashed_at_ = crashed_at;
        first_suspicion_.reset();
        std::fill(saw_death_.begin(), saw_death_.end(), false);
        deaths_seen_ = 0;
    }

    void watch_update(std::size_t subject) {
        update_subject_ = subject;
        updated_.assign(cluster_.size(), false);
        updates_seen_ = 0;
    }
    bool update_everywhere() const { return updates_seen_ + 1 == cluster_.size(); }

    void on_output(std::size_t node, Nanos at, const core::CoreOutput& out) {
        if (const auto* u = std::get_if<core::output::MemberUpdated>(&out)) {
            if (cluster_.index_of_name(u->info.name) == update_subject_ && !updated_[node]) {
                updated_[node] = true;
                ++updates_seen_;
            }
            return;
        }
        const core::MemberInfo* info = nullptr;
        bool death = false;
        if (const auto* s = std::get_if<core::output::MemberSuspect>(&out)) info = &s->info;
        if (const auto* d = std::get_if<core::output::MemberDead>(&out)) {
            info = &d->info;
            death = true;
        }
        if (!info) return;
        const auto subject = cluster_.index_of_name(info->name);
        if (!subject) return;
        if (cluster_.up(*subject)) {
            if (!counting_) return;
            ++(death ? false_deaths_ : false_suspicions_);
            if (!death) false_rounds_.emplace(*subject, info->incarnation);
            return;
        }
        if (subject != victim_) return;
        if (!death && !first_suspicion_) first_suspicion_ = at - crashed_at_;
        if (death && !saw_death_[node]) {
            saw_death_[node] = true;
            ++deaths_seen_;
        }
    }

    bool dead_everywhere() const {
        std::size_t viewers = 0;
        for (std::size_t i = 0; i < cluster_.size(); ++i)
            if (cluster_.up(i)) ++viewers;
        return deaths_seen_ == viewers;
    }

    std::optional<Nanos> first_suspicion() const { return first_suspicion_; }
    std::uint64_t false_suspicions() const { return false_suspicions_; }
    std::uint64_t false_deaths() const { return false_deaths_; }
    std::uint64_t false_suspicion_rounds() const { return false_rounds_.size(); }

private:
    sim::Cluster& cluster_;
    bool counting_ = false;
    std::optional<std::size_t> victim_;
    Nanos crashed_at_ = 0;
    std::optional<Nanos> first_suspicion_;
    std::vector<bool> saw_death_;
    std::size_t deaths_seen_ = 0;
    std::uint64_t false_suspicions_ = 0;
    std::uint64_t false_deaths_ = 0;
    std::set<std::pair<std::size_t, std::uint32_t>> false_rounds_;
    std::optional<std::size_t> update_subject_;
    std::vector<bool> updated_;
    std::size_t updates_seen_ = 0;
};

// The storm's announcements are every member's first Alive, at
// incarnation 0; it is over once no node has one left to send. (Queues do
// not run empty under loss: suspicions and refutations come and go, at
// higher incarnations.)
bool storm_over(const sim::Cluster& c) {
    for (std::size_t i = 0; i < c.size(); ++i)
        for (const auto& [key, entry] : c.core(i).broadcasts())
            if (const auto* a = std::get_if<core::update::Alive>(&entry.update); a && a->incarnation == 0) return false;
    return true;
}

bool all_know_all(const sim::Cluster& c) {
    for (std::size_t i = 0; i < c.size(); ++i)
        if (!c.started(i) || c.core(i).table().live() + 1 != c.size()) return false;
    return true;
}

struct Traffic {
    std::uint64_t datagrams = 0;
    std::uint64_t udp_bytes = 0;
    std::uint64_t tcp_bytes = 0;
};

Traffic traffic(const sim::Cluster& c) {
    Traffic t;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const sim::NodeCounters& n = c.counters(i);
        t.datagrams += n.datagrams_sent;
        t.udp_bytes += n.datagram_bytes_sent;
        t.tcp_bytes += n.stream_bytes_sent;
    }
    return t;
}

}  // namespace

ScenarioFigures run_scenario(const ScenarioSettings& s) {
    ScenarioFigures f;
    const core::CoreConfig preset = core::preset_config(core::Preset::Lan);
    f.probe_period_s = secs(preset.probe_interval.as_nanos());
    // The preset holds at most max_members - 1 others; a larger cluster
    // could never converge, so the limit follows the cluster size.
    if (s.nodes + 1 > preset.max_members) f.max_members_raised_to = s.nodes + 1;
    const std::uint64_t max_members = f.max_members_raised_to;

    sim::ClusterOptions o;
    o.nodes = s.nodes;
    o.seed = s.seed;
    o.link.loss = s.loss;
    o.record_outputs = false;
    o.trace = false;
    o.config = [max_members](std::size_t) {
        core::CoreConfig c = core::preset_config(core::Preset::Lan);
        if (max_members != 0) c.max_members = max_members;
        return c;
    };
    sim::Cluster cluster(std::move(o));
    Watcher watcher(cluster);
    cluster.set_observer(
        [&watcher](std::size_t node, Nanos at, const core::CoreOutput& out) { watcher.on_output(node, at, out); });

    // The storm: every node starts at once and joins node 0.
    const WallClock join_wall;
    f.all_know_all = cluster.run_until(
        s.join_limit, [&] { return all_know_all(cluster); }, sim::millis(100));
    f.join_wall_s = join_wall.elapsed();
    if (!f.all_know_all) cluster.run_until(s.join_limit);
    // The storm's announcements are still being gossiped; traffic is
    // measured once they have been retired.
    f.settled = cluster.run_until(
        s.settle_limit, [&] { return storm_over(cluster); }, sim::seconds(1));

    // One update on a settled cluster: the classic dissemination time.
    {
        const std::size_t subject = s.nodes > 1 ? 1 : 0;
        proto::Bytes meta;
        proto::encode_meta_pair(meta, "bench", "updated");
        watcher.watch_update(subject);
        const Nanos from = cluster.now();
        cluster.command(subject, core::command::SetMeta{std::move(meta)});
        f.one_update = cluster.run_until(
            from + s.detection_limit, [&] { return watcher.update_everywhere(); }, sim::millis(10));
        if (f.one_update) *f.one_update -= from;
        cluster.run_for(sim::seconds(5));
    }

    // Quiet running: traffic, speed and false positives.
    watcher.counting(true);
    const Nanos quiet_from = cluster.now();
    const Traffic before = traffic(cluster);
    const WallClock quiet_wall;
    cluster.run_for(s.steady);
    const double quiet_s = secs(cluster.now() - quiet_from);
    f.wall_per_sim_s = quiet_wall.elapsed() / quiet_s;
    f.cpu_us_per_member_s = f.wall_per_sim_s / static_cast<double>(s.nodes) * 1e6;
    const Traffic after = traffic(cluster);
    const double member_s = static_cast<double>(s.nodes) * quiet_s;
    f.datagrams_per_member_s = static_cast<double>(after.datagrams - before.datagrams) / member_s;
    f.udp_bytes_per_member_s = static_cast<double>(after.udp_bytes - before.udp_bytes) / member_s;
    f.tcp_bytes_per_member_s = static_cast<double>(after.tcp_bytes - before.tcp_bytes) / member_s;

    // Crashes, one at a time, each once the previous one is settled. Node 0
    // is the seed and stays.
    double running_member_s = member_s;
    for (std::size_t k = 0; k < s.crashes && k + 1 < s.nodes; ++k) {
        const std::size_t victim = 1 + (s.nodes / 2 + 7 * k) % (s.nodes - 1);
        if (!cluster.up(victim)) continue;
        const Nanos from = cluster.now();
        cluster.crash(victim);
        watcher.watch_victim(victim, from);
        Detection d;
        d.dead_everywhere = cluster.run_until(from + s.detection_limit, [&] { return watcher.dead_everywhere(); });
        if (d.dead_everywhere) *d.dead_everywhere -= from;
        d.first_suspicion = watcher.first_suspicion();
        f.detections.push_back(d);
        cluster.run_for(sim::seconds(5));
        running_member_s += static_cast<double>(s.nodes - k - 1) * secs(cluster.now() - from);
    }
    f.false_suspicions = watcher.false_suspicions();
    f.false_deaths = watcher.false_deaths();
    f.false_suspicion_rounds = watcher.false_suspicion_rounds();
    f.member_hours = running_member_s / 3600.0;
    f.peak_rss_kib = peak_resident_kib();
    return f;
}

}  // namespace corvane::bench
