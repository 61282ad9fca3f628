// cluster_bench: whole-cluster figures on the deterministic simulator.
//
//   cluster_bench [--nodes 100,1000,10000] [--loss 0,5,10,20] [--steady S]
//                 [--crashes K] [--seed N]
//
// For each cluster size and datagram loss: the time until every member knows
// every other after all join one seed at once; crash-to-first-suspicion and
// crash-to-dead-everywhere; false suspicions and deaths per member-hour;
// datagrams and bytes per member per second; wall time per simulated second.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.hpp"
#include "table.hpp"

namespace {

std::vector<double> parse_list(std::string_view text) {
    std::vector<double> values;
    while (!text.empty()) {
        const auto comma = text.find(',');
        values.push_back(std::stod(std::string(text.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return values;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: cluster_bench [--nodes 100,1000,10000] [--loss 0,5,10,20] [--steady SECONDS] "
                 "[--crashes K] [--seed N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> nodes = {100, 1000, 10000};
    std::vector<double> losses = {0, 5, 10, 20};
    corvane::bench::ScenarioSettings base;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        const std::string_view value = argv[++i];
        if (arg == "--nodes")
            nodes = parse_list(value);
        else if (arg == "--loss")
            losses = parse_list(value);
        else if (arg == "--steady")
            base.steady = corvane::sim::seconds(std::stoull(std::string(value)));
        else if (arg == "--crashes")
            base.crashes = std::stoull(std::string(value));
        else if (arg == "--seed")
            base.seed = std::stoull(std::string(value));
        else
            usage();
    }

    std::printf("lan settings; %.0f s of quiet running per row; %zu crashes one after the other\n",
                static_cast<double>(base.steady) / 1e9, base.crashes);
    corvane::bench::print_header();
    for (const double n : nodes) {
        for (const double loss : losses) {
            corvane::bench::ScenarioSettings s = base;
            s.nodes = static_cast<std::size_t>(n);
            s.loss = loss / 100.0;
            corvane::bench::print_row(s, corvane::bench::run_scenario(s));
        }
    }
    corvane::bench::print_detection_summary();
    return 0;
}
