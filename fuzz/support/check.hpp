#pragma once

// A failed invariant stops the fuzzer at once with a trap, which libFuzzer
// records as a crash together with the input that caused it.

#include <cstdio>

namespace corvane::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace corvane::fuzz

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) ::corvane::fuzz::check_failed(#cond, __FILE__, __LINE__); \
    } while (0)
