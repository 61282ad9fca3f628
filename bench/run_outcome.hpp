#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace corvane::bench {

// Google Benchmark 1.8 replaced a run's `error_occurred`/`error_message` with
// `skipped`/`skip_message`; Debian 12 ships 1.7 and Debian 13 ships 1.9, so the
// member that exists is picked at compile time. A run skipped for any reason
// has no figures, as an errored run had none before.
template <class Run>
bool run_failed(const Run& run) {
    if constexpr (requires { run.skipped; })
        return run.skipped != decltype(run.skipped){};
    else
        return run.error_occurred;
}

template <class Run>
std::string run_failure(const Run& run) {
    if constexpr (requires { run.skip_message; })
        return run.skip_message;
    else
        return run.error_message;
}

}  // namespace corvane::bench
