#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {

// The console report, plus the CPU time per operation of every run, so that
// the growth from the smallest table to the largest can be printed once all
// benchmarks have run.
class CoreSummaryReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override;

    // Median CPU nanoseconds per operation over the repetitions of a run;
    // nothing when it did not run or failed.
    std::optional<double> ns_per_op(const std::string& name) const;
    // Heap allocations per operation of a run that counts them ("allocs");
    // exact, so any repetition gives it.
    std::optional<double> allocs_per_op(const std::string& name) const;
    bool any_error() const noexcept { return any_error_; }

private:
    std::map<std::string, std::vector<double>> ns_;
    std::map<std::string, double> medians_;
    std::map<std::string, double> allocs_;
    bool any_error_ = false;
};

// Heap bytes per member of one table size, at three points of a node's life.
struct MemoryFigures {
    std::size_t members = 0;
    double after_fill = 0;  // table, a queued broadcast and a newcomer entry each
    double broadcasts = 0;  // the queued broadcasts' share of that
    double at_rest = 0;     // table and probe order, once gossip and a probe tick are done
};

// Prints each operation's cost per table size and its growth from the
// smallest to the largest against the goal, the heap allocations of the
// operations that count them, then the memory per member.
void print_core_summary(const CoreSummaryReporter& r, const std::vector<const char*>& operations,
                        const std::vector<const char*>& counted_operations, const std::vector<std::size_t>& sizes,
                        const std::vector<MemoryFigures>& memory, double growth_goal, std::FILE* out);

// Prints each operation's cost with ordinary names and with names chosen to
// collide in the indexes, and the ratio of the two against the goal.
void print_flood_summary(const CoreSummaryReporter& r, const std::vector<const char*>& operations, std::size_t members,
                         double goal, std::FILE* out);

}  // namespace corvane::bench
