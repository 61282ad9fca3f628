/*
 * SummaryReporter passes each batch of runs to the console reporter, then files CPU times, the
 * framework's median aggregate, the allocation counter and any failure message under the
 * benchmark's function name. Its query methods read only that map, so print_summary must run after
 * every benchmark has been reported. print_summary drives a Printer over the reporter to print
 * times, ratios and shares against the raw AEAD, and allocation counts. It folds allocations and
 * failures into the exit status.
 */
#include "summary.hpp"

#include <algorithm>

#include "bench_names.hpp"
#include "fixture.hpp"
#include "run_outcome.hpp"

namespace corvane::bench {
namespace {

// GetTimeUnitMultiplier gives units per second, so 2.5 in microseconds becomes 2.5 * 1e9 / 1e6 =
// 2500 ns.
double to_ns(double value, benchmark::TimeUnit unit) { return value * 1e9 / benchmark::GetTimeUnitMultiplier(unit); }

// Called only with a non-empty list. The copy is sorted; an even count averages the two middle
// values: {3,1,4,2} sorts to {1,2,3,4}, mid is 2, result (2+3)/2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The first value fills an empty slot and later ones keep the larger, so one allocating repetition
// is enough to show.
void keep_max(std::optional<double>& slot, double value) { slot = slot ? std::max(*slot, value) : value; }

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

// Holds a reference to the reporter, which must outlive it; every figure is looked up by benchmark
// name at print time.
class Printer {
public:
    Printer(const SummaryReporter& r, std::FILE* out) : r_(r), out_(out) {}

    void time_pair(const char* what, const char* codec, const char* raw) {
        std::fprintf(out_, "  %-18s codec %s   raw AEAD %s\n", what, ns(codec).c_str(), ns(raw).c_str());
    }

    void time_single(const char* what, const char* name) {
        std::fprintf(out_, "  %-18s       %s\n", what, ns(name).c_str());
    }

    // The codec's time over the raw AEAD's, as a factor.
    void factor(const char* what, const char* codec, const char* raw, std::optional<double> goal) {
        const auto c = r_.ns_per_op(codec);
        const auto a = r_.ns_per_op(raw);
        // Also n/a when the raw time is zero or negative, so there is no division by zero. The
        // message names the raw benchmark when the codec time exists, otherwise the codec.
        if (!c || !a || *a <= 0) {
            std::fprintf(out_, "  %s: n/a (%s)\n", what, missing(c ? raw : codec).c_str());
            return;
        }
        // Codec 1150 ns over raw 1000 ns gives 1.150, which meets a 1.15 goal because the test is
        // <=.
        const double ratio = *c / *a;
        if (goal)
            std::fprintf(out_, "  %s: %.3f (goal <= %.2f)  %s\n", what, ratio, *goal, verdict(ratio <= *goal));
        else
            std::fprintf(out_, "  %s: %.3f\n", what, ratio);
    }

    // A decode time as a share of an AEAD time.
    void share(const char* what, const char* part, const char* whole, std::optional<double> goal_percent) {
        const auto p = r_.ns_per_op(part);
        const auto w = r_.ns_per_op(whole);
        if (!p || !w || *w <= 0) {
            std::fprintf(out_, "  %s: n/a (%s)\n", what, missing(p ? whole : part).c_str());
            return;
        }
        // A part of 200 ns against a whole of 1000 ns gives 20.0%.
        const double percent = 100.0 * *p / *w;
        if (goal_percent)
            std::fprintf(out_, "  %s: %.1f%% (goal <= %.0f%%)  %s\n", what, percent, *goal_percent,
                         verdict(percent <= *goal_percent));
        else
            std::fprintf(out_, "  %s: %.1f%%\n", what, percent);
    }

    // Returns false when the benchmark allocated or did not run cleanly.
    bool allocations(const char* name) {
        const auto allocs = r_.allocs_per_op(name);
        // There is no count when the benchmark failed, did not run or never set the counter. Only
        // a recorded error makes this false, so a missing counter alone does not fail the summary.
        if (!allocs) {
            std::fprintf(out_, "    %-36s n/a (%s)\n", name, missing(name).c_str());
            return !r_.error(name);
        }
        std::fprintf(out_, "    %-36s %.4g%s\n", name, *allocs, *allocs > 0 ? "  UNEXPECTED" : "");
        // Any positive count fails, even a fraction averaged over iterations.
        return *allocs == 0;
    }

private:
    // n/a is padded to the same ten columns as a printed time, so the columns stay aligned.
    std::string ns(const char* name) const {
        const auto t = r_.ns_per_op(name);
        if (!t) return "       n/a";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%10.1f ns", *t);
        return buf;
    }

    std::string missing(const char* name) const {
        if (const auto e = r_.error(name)) return std::string(name) + " failed: " + *e;
        return std::string(name) + " did not run";
    }

    const SummaryReporter& r_;
    std::FILE* out_;
};

}  // namespace

// The console output comes first and is unchanged. Runs are keyed by function name, so the
// repetitions and aggregates of one benchmark share one Figures entry.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        Figures& f = figures_[run.run_name.function_name];
        // A failed run contributes no figures; its message replaces any earlier one for the same
        // name.
        if (run_failed(run)) {
            f.error = run_failure(run);
            continue;
        }
        const bool aggregate = run.run_type == Run::RT_Aggregate;
        // Spread statistics (stddev, cv) are not times per operation.
        if (aggregate && run.aggregate_name != "median" && run.aggregate_name != "mean") continue;
        // Each repetition adds its adjusted CPU time. A median aggregate is kept apart, and a mean
        // aggregate passes the filter only to contribute its allocation counter.
        if (!aggregate)
            f.iteration_ns.push_back(to_ns(run.GetAdjustedCPUTime(), run.time_unit));
        else if (run.aggregate_name == "median")
            f.median_aggregate_ns = to_ns(run.GetAdjustedCPUTime(), run.time_unit);
        if (const auto c = run.counters.find(names::kAllocsCounter); c != run.counters.end())
            keep_max(f.allocs, c->second.value);
    }
}

std::optional<double> SummaryReporter::ns_per_op(const std::string& name) const {
    const auto it = figures_.find(name);
    // A recorded error hides every figure of that name, even from repetitions that succeeded.
    if (it == figures_.end() || it->second.error) return std::nullopt;
    // With only aggregates displayed, the framework's median stands in for
    // the repetitions it summarises.
    if (!it->second.iteration_ns.empty()) return median(it->second.iteration_ns);
    // This can still be empty when only a mean aggregate was seen.
    return it->second.median_aggregate_ns;
}

std::optional<double> SummaryReporter::allocs_per_op(const std::string& name) const {
    const auto it = figures_.find(name);
    if (it == figures_.end() || it->second.error) return std::nullopt;
    return it->second.allocs;
}

// An empty result means the benchmark never reported; a value is its failure message.
std::optional<std::string> SummaryReporter::error(const std::string& name) const {
    const auto it = figures_.find(name);
    if (it == figures_.end()) return std::nullopt;
    return it->second.error;
}

int print_summary(const SummaryReporter& results, std::FILE* out) {
    using namespace names;
    Printer p(results, out);
    std::fprintf(out, "\nSummary: median CPU time per operation; a %zu-byte datagram holding a %zu-byte payload\n",
                 kDatagramLimit, kDatagramPayload);
    p.time_pair("seal+open", kSealOpenCodec, kSealOpenRaw);
    p.time_pair("seal", kSealCodec, kEncryptRaw);
    p.time_pair("open", kOpenCodec, kDecryptRaw);
    p.time_single("validate+iterate", kValidateIterate);
    p.time_single("  all kinds", kValidateIterateAllKinds);
    p.time_single("open+iterate", kOpenIterate);
    std::fprintf(out, "\n");
    // Only the combined seal+open ratio and the validate+iterate share against raw AEAD carry
    // goals; a miss is printed but does not change the exit status.
    p.factor("seal+open / raw AEAD ratio", kSealOpenCodec, kSealOpenRaw, 1.15);
    p.factor("  seal alone / raw encrypt", kSealCodec, kEncryptRaw, std::nullopt);
    p.factor("  open alone / raw decrypt", kOpenCodec, kDecryptRaw, std::nullopt);
    p.share("validate+iterate / raw AEAD (encrypt+decrypt)", kValidateIterate, kSealOpenRaw, 25.0);
    p.share("  validate+iterate / raw decrypt alone", kValidateIterate, kDecryptRaw, std::nullopt);

    std::fprintf(out, "\n  allocations per operation (expected 0):\n");
    bool clean = true;
    for (const char* name :
         {kValidateIterate, kValidateIterateAllKinds, kOpenCodec, kOpenIterate, kSealCodec, kSealOpenCodec})
        clean = p.allocations(name) && clean;
    // This list also covers the raw AEAD benchmarks, which the allocation check skips, so any
    // failure anywhere makes the status 1.
    for (const char* name : {kSealOpenCodec, kSealOpenRaw, kSealCodec, kEncryptRaw, kOpenCodec, kDecryptRaw,
                             kValidateIterate, kValidateIterateAllKinds, kOpenIterate}) {
        if (const auto e = results.error(name)) {
            std::fprintf(out, "  FAILED %s: %s\n", name, e->c_str());
            clean = false;
        }
    }
    return clean ? 0 : 1;
}

}  // namespace corvane::bench
