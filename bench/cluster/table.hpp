#pragma once

#include <cstddef>

#include "scenario.hpp"

namespace corvane::bench {

void print_header();
void print_row(const ScenarioSettings& settings, const ScenarioFigures& figures);
// The mean time from a crash to its first suspicion, in probe periods, over
// every row printed so far, beside SWIM's analytical figure.
void print_detection_summary();

}  // namespace corvane::bench
