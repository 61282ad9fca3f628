#include "py/thread_end.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace corvane::py {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer clears the stack that a thrown exception unwinds, but
// not what pthread_exit's unwind left: the frames it ran through keep their
// red zones, below the handler that stopped it, where the sanitizer's own
// calls from here on put their frames.
void forget_unwound_frames() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
        char here = 0;
        auto* from = static_cast<char*>(lowest);
        if (from < &here) __asan_unpoison_memory_region(from, static_cast<std::size_t>(&here - from));
    }
    pthread_attr_destroy(&attributes);
}
#else
void forget_unwound_frames() noexcept {}
#endif

}  // namespace

bool thread_ending() noexcept {
    // A forced unwind is foreign to C++: the runtime gives no pointer to it.
    if (std::current_exception()) return false;
    forget_unwound_frames();
    return true;
}

void wait_for_the_process_to_end() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace corvane::py
