/*
 * Formats the cluster scenario results as a fixed-width table on stdout. print_header writes two
 * heading lines, and print_row writes one row per scenario plus its notes. Each print_row also
 * appends that row's crash-to-first-suspicion times, measured in probe periods, to a static list.
 * print_detection_summary pools that list, so its figure covers only the rows printed before it is
 * called.
 */
#include "table.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane::bench {

namespace {

// Running sum of first-suspicion times in probe periods, and the number of crashes that added to
// it.
struct Periods {
    double sum = 0;
    std::size_t count = 0;
};

std::vector<std::pair<std::string, Periods>>& periods_by_row() {
    // A function-local static, so the list is built on first use and is shared by print_row and
    // print_detection_summary until the program ends.
    static std::vector<std::pair<std::string, Periods>> rows;
    return rows;
}

// A missing time prints as "never"; otherwise nanoseconds become seconds with two decimals, so
// 1500000000 ns prints "1.50".
std::string seconds_text(std::optional<sim::Nanos> t) {
    if (!t) return "never";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(*t) / 1e9);
    return buf;
}

// Mean and largest of the detections that happened, in seconds.
std::string mean_max(const std::vector<Detection>& ds, bool dead) {
    double sum = 0, max = 0;
    std::size_t n = 0, missed = 0;
    for (const Detection& d : ds) {
        const auto& t = dead ? d.dead_everywhere : d.first_suspicion;
        // Crashes whose time was never reached are left out of the mean and the maximum and are
        // only flagged: times of 1 s and 3 s plus one miss print "2.00/3.00+miss".
        if (!t) {
            ++missed;
            continue;
        }
        const double s = static_cast<double>(*t) / 1e9;
        sum += s;
        max = std::max(max, s);
        ++n;
    }
    // With no reached time at all, including an empty list, the cell reads "never".
    if (n == 0) return "never";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f/%.2f%s", sum / static_cast<double>(n), max, missed ? "+miss" : "");
    return buf;
}

}  // namespace

void print_header() {
    std::printf("%6s %4s | %8s %7s %7s | %11s %11s %6s | %8s %7s %7s | %7s %7s %7s | %8s %7s %7s\n", "N", "loss",
                "all-know", "settled", "update", "suspect", "dead-all", "susp", "false", "false", "false", "dgrams",
                "UDP B", "TCP B", "wall s", "CPU us", "peakRSS");
    std::printf("%6s %4s | %8s %7s %7s | %11s %11s %6s | %8s %7s %7s | %7s %7s %7s | %8s %7s %7s\n", "", "%", "s", "s",
                "s", "mean/max s", "mean/max s", "period", "susp/mh", "rnd/mh", "dead/mh", "/mbr/s", "/mbr/s", "/mbr/s",
                "/sim s", "/mbr/s", "MiB");
    std::fflush(stdout);
}

void print_row(const ScenarioSettings& s, const ScenarioFigures& f) {
    Periods p;
    for (const Detection& d : f.detections)
        if (d.first_suspicion) {
            // A first suspicion 1.5 s after a crash with a 1 s probe period counts as 1.5 periods.
            p.sum += static_cast<double>(*d.first_suspicion) / 1e9 / f.probe_period_s;
            ++p.count;
        }
    char label[32];
    std::snprintf(label, sizeof label, "N=%zu loss=%.0f%%", s.nodes, s.loss * 100);
    periods_by_row().emplace_back(label, p);
    // NaN when no crash in this row was ever suspected, which printf shows as nan.
    const double mean_periods = p.count ? p.sum / static_cast<double>(p.count) : NAN;

    std::printf(
        "%6zu %4.0f | %8s %7s %7s | %11s %11s %6.2f | %8.2f %7.3f %7.3f | %7.2f %7.0f %7.0f | %8.4f %7.1f %7.0f\n",
        s.nodes, s.loss * 100, seconds_text(f.all_know_all).c_str(), seconds_text(f.settled).c_str(),
        seconds_text(f.one_update).c_str(), mean_max(f.detections, false).c_str(), mean_max(f.detections, true).c_str(),
        mean_periods, static_cast<double>(f.false_suspicions) / f.member_hours,
        static_cast<double>(f.false_suspicion_rounds) / f.member_hours,
        static_cast<double>(f.false_deaths) / f.member_hours, f.datagrams_per_member_s, f.udp_bytes_per_member_s,
        f.tcp_bytes_per_member_s, f.wall_per_sim_s, f.cpu_us_per_member_s,
        static_cast<double>(f.peak_rss_kib) / 1024.0);
    // Zero means the preset's limit was kept, so this note appears only when run_scenario raised
    // it.
    if (f.max_members_raised_to != 0)
        std::printf("%14s (max_members raised to %lu: the preset's limit is below the cluster size)\n", "",
                    static_cast<unsigned long>(f.max_members_raised_to));
    std::printf("%14s (join storm took %.1f s of wall time)\n", "", f.join_wall_s);
    std::fflush(stdout);
}

void print_detection_summary() {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& [label, p] : periods_by_row()) {
        sum += p.sum;
        n += p.count;
    }
    const double e = std::exp(1.0);
    // The average is weighted by crash, not by row: all sums and counts are pooled before
    // dividing.
    std::printf("\nCrash to first suspicion: %.2f probe periods on average over %zu crashes; ", n ? sum / n : NAN, n);
    std::printf("SWIM's expected time to the first probe of a failed member is e/(e-1) = %.2f periods.\n", e / (e - 1));
}

}  // namespace corvane::bench
