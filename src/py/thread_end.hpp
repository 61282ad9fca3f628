#pragma once

// How a thread survives being ended by the interpreter inside the module.
//
// Once finalisation has begun, Python 3.11-3.13 end any thread but the
// exiting one as it takes the interpreter lock back: pthread_exit, a forced
// unwind that runs every destructor on its way and that a frame which must
// not throw turns into an abort. A thread may meet it wherever Python code
// runs: a call into the program's code, a conversion, an iteration, a
// release that runs a finaliser, an allocation that runs a collection. The
// exit never waits for such code, so instead:
//   - the module's frames stop the unwind where it reaches them, at the
//     innermost frame that must not throw (a destructor, a noexcept
//     function, an entry point), and the thread waits there for the process
//     to end, as Python 3.14 has such threads do:
//
//         } catch (...) {
//             if (thread_ending()) wait_for_the_process_to_end();
//             std::terminate();
//         }
//
//   - what their destructors would release on the way, they leave to the
//     process's end, as the thread no longer holds the lock.

#include <atomic>
#include <exception>
#include <utility>

namespace corvane::py {

namespace detail {
extern std::atomic<bool> g_exit_begun;
bool is_exiting_thread() noexcept;
}  // namespace detail

// Whether the calling thread must leave Python objects alone: once the exit
// has begun, every thread but the exiting one either no longer holds the
// interpreter lock (it is being unwound after the interpreter ended it) or
// soon will not; what it would release is left to the process's end.
inline bool python_left_to_the_exit() noexcept {
    return detail::g_exit_begun.load(std::memory_order_relaxed) && !detail::is_exiting_thread();
}

// Where a thread the interpreter ended, or would end, inside the module
// goes: it never comes back, touches nothing, and the process ends around
// it.
[[noreturn]] void wait_for_the_process_to_end() noexcept;

// Inside a handler of `...`: whether what it caught is the interpreter
// ending the thread, which carries no C++ type. (A handler naming the
// unwind's type would get no object to bind.) Anything else caught in a
// function that must not throw ends the process, as it would have uncaught.
bool thread_ending() noexcept;

// Runs `f`, in which Python code may run; if the interpreter ends the
// calling thread in there, the thread waits for the process to end instead
// of unwinding further.
template <class F>
decltype(auto) surviving_thread_end(F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        if (thread_ending()) wait_for_the_process_to_end();
        std::terminate();
    }
}

}  // namespace corvane::py
