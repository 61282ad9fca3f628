/*
 * Collects Google Benchmark results as they are reported and prints summary tables once every
 * benchmark has run. CoreSummaryReporter::ReportRuns hands each batch of runs to the console
 * reporter first, then records failures, the "allocs" counter and CPU nanoseconds per operation,
 * all keyed by run name. ns_per_op and allocs_per_op read those maps back. print_core_summary and
 * print_flood_summary look runs up by names built as "core/<operation>/<argument>", so they are
 * only meaningful after RunSpecifiedBenchmarks has returned. A run that failed or never ran prints
 * as "n/a".
 */
#include "core_summary.hpp"

#include <algorithm>

#include "run_outcome.hpp"

namespace corvane::bench {

namespace {

// Takes the vector by value so sorting leaves the caller's copy alone; an even count averages the
// two middle values, e.g. {3, 1, 4, 2} sorts to 1, 2, 3, 4, mid is 2 and the result is (2 + 3) / 2
// = 2.5. The vector must not be empty, which ns_per_op checks before calling.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Matches the name Google Benchmark gives a run registered with a single Arg, e.g.
// "core/ping_reply/1000".
std::string run_name(const char* operation, std::size_t members) {
    return std::string("core/") + operation + "/" + std::to_string(members);
}

}  // namespace

// A failed run only sets any_error_ and records nothing else, so its name later reads as absent
// and prints "n/a".
void CoreSummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run_failed(run)) {
            any_error_ = true;
            continue;
        }
        // Runs with no iterations are left out entirely.
        if (run.iterations <= 0) continue;
        // A later repetition overwrites an earlier one under the same name, which is harmless
        // because the count is exact.
        if (const auto allocs = run.counters.find("allocs"); allocs != run.counters.end())
            allocs_[run.run_name.str()] = allocs->second.value;
        // Converts from the run's display unit to nanoseconds: with kMicrosecond the multiplier is
        // 1e6, so 2.5 becomes 2.5 * 1e9 / 1e6 = 2500 ns.
        const double ns = run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // With aggregates only, the repetitions never reach the reporter:
        // their median stands in for them.
        if (run.run_type == Run::RT_Iteration)
            ns_[run.run_name.str()].push_back(ns);
        else if (run.aggregate_name == "median")
            medians_[run.run_name.str()] = ns;
    }
}

// Prefers the median of the individual repetitions; the recorded median aggregate is used only
// when no repetition was seen.
std::optional<double> CoreSummaryReporter::ns_per_op(const std::string& name) const {
    if (const auto it = ns_.find(name); it != ns_.end() && !it->second.empty()) return median(it->second);
    if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
    return std::nullopt;
}

std::optional<double> CoreSummaryReporter::allocs_per_op(const std::string& name) const {
    if (const auto it = allocs_.find(name); it != allocs_.end()) return it->second;
    return std::nullopt;
}

void print_core_summary(const CoreSummaryReporter& r, const std::vector<const char*>& operations,
                        const std::vector<const char*>& counted_operations, const std::vector<std::size_t>& sizes,
                        const std::vector<MemoryFigures>& memory, double growth_goal, std::FILE* out) {
    // The first and last sizes are taken as the smallest and largest, so sizes is expected in
    // ascending order.
    if (sizes.empty()) return;
    const std::size_t smallest = sizes.front();
    const std::size_t largest = sizes.back();

    std::fprintf(out, "\nCore cost per operation (CPU ns), by members in the table\n");
    std::fprintf(out, "  %-10s", "operation");
    for (const std::size_t n : sizes) std::fprintf(out, " %12zu", n);
    std::fprintf(out, "   %zu/%zu  (goal <= %.1fx)\n", largest, smallest, growth_goal);
    for (const char* op : operations) {
        std::fprintf(out, "  %-10s", op);
        for (const std::size_t n : sizes) {
            if (const auto ns = r.ns_per_op(run_name(op, n)))
                std::fprintf(out, " %12.1f", *ns);
            else
                std::fprintf(out, " %12s", "n/a");
        }
        const auto lo = r.ns_per_op(run_name(op, smallest));
        const auto hi = r.ns_per_op(run_name(op, largest));
        // Growth is printed only when both ends exist and the smaller is positive, avoiding
        // division by zero: 200 ns at the smallest and 500 ns at the largest give 2.50x, which
        // meets a goal of 3.0.
        if (lo && hi && *lo > 0) {
            const double growth = *hi / *lo;
            std::fprintf(out, "   %8.2fx  %s\n", growth, growth <= growth_goal ? "goal met" : "GOAL MISSED");
        } else {
            std::fprintf(out, "   %8s\n", "n/a");
        }
    }

    std::fprintf(out, "\nCore heap allocations per operation, by members in the table\n");
    std::fprintf(out, "  %-12s", "operation");
    for (const std::size_t n : sizes) std::fprintf(out, " %12zu", n);
    std::fprintf(out, "\n");
    // Only the operations that set an "allocs" counter are listed here; others would print "n/a"
    // in every column.
    for (const char* op : counted_operations) {
        std::fprintf(out, "  %-12s", op);
        for (const std::size_t n : sizes) {
            if (const auto allocs = r.allocs_per_op(run_name(op, n)))
                std::fprintf(out, " %12.2f", *allocs);
            else
                std::fprintf(out, " %12s", "n/a");
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out,
                 "  ping_reply: a Ping from a live member answered with an Ack full of broadcasts of varied\n"
                 "  sizes; gossip_round: one gossip tick's datagrams over the same queue.\n");

    std::fprintf(out, "\nCore heap bytes per member (malloc usable size)\n");
    std::fprintf(out, "  %10s %12s %12s %12s\n", "members", "after fill", "broadcasts", "at rest");
    // Rows are printed in the order memory holds them, independent of sizes.
    for (const MemoryFigures& m : memory)
        std::fprintf(out, "  %10zu %12.1f %12.1f %12.1f\n", m.members, m.after_fill, m.broadcasts, m.at_rest);
    std::fprintf(out,
                 "  after fill: table, one queued Alive and one newcomer entry per member, as after a mass join;\n"
                 "  broadcasts: the queued Alives' share of it; at rest: once the queue has emptied and a\n"
                 "  probe tick has turned the newcomers into the probe order.\n");
}

// Looks up runs named "core/<operation>/ordinary" and "core/<operation>/colliding" and prints
// microseconds: 4000 ns and 10000 ns print as 4.0 and 10.0 with a ratio of 2.50x.
void print_flood_summary(const CoreSummaryReporter& r, const std::vector<const char*>& operations, std::size_t members,
                         double goal, std::FILE* out) {
    std::fprintf(out, "\nColliding names beside ordinary ones at %zu members (CPU us per operation)\n", members);
    std::fprintf(out, "  %-16s %12s %12s   colliding/ordinary  (goal <= %.1fx)\n", "operation", "ordinary", "colliding",
                 goal);
    for (const char* op : operations) {
        const auto ordinary = r.ns_per_op(std::string("core/") + op + "/ordinary");
        const auto colliding = r.ns_per_op(std::string("core/") + op + "/colliding");
        std::fprintf(out, "  %-16s", op);
        if (!ordinary || !colliding || *ordinary <= 0) {
            std::fprintf(out, " %12s %12s   %8s\n", "n/a", "n/a", "n/a");
            continue;
        }
        const double ratio = *colliding / *ordinary;
        std::fprintf(out, " %12.1f %12.1f   %8.2fx  %s\n", *ordinary / 1e3, *colliding / 1e3, ratio,
                     ratio <= goal ? "goal met" : "GOAL MISSED");
    }
}

}  // namespace corvane::bench
