#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {

// The console report, plus a record of every result so that the ratios
// against the raw AEAD can be printed once all benchmarks have run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override;

    // Median CPU time per operation across repetitions, in nanoseconds (steadier
    // than wall time on a shared machine);
    // nothing when the benchmark did not run or failed.
    std::optional<double> ns_per_op(const std::string& name) const;
    // The largest allocation count per operation seen in any repetition.
    std::optional<double> allocs_per_op(const std::string& name) const;
    std::optional<std::string> error(const std::string& name) const;

private:
    struct Figures {
        std::vector<double> iteration_ns;
        std::optional<double> median_aggregate_ns;
        std::optional<double> allocs;
        std::optional<std::string> error;
    };
    std::map<std::string, Figures> figures_;
};

// Prints the ratios and allocation counts. Returns the process exit status:
// non-zero when a benchmark failed or decoding allocated, which are faults;
// a missed speed goal is reported but depends on the machine, so it is not.
int print_summary(const SummaryReporter& results, std::FILE* out);

}  // namespace corvane::bench
