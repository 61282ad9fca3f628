#pragma once

// Which thread is the main interpreter's main thread: the only one the
// interpreter runs signal handlers (Ctrl-C's) and pending calls on. Taken
// from the interpreter itself, never from `threading`, which names whichever
// thread first imported it and which a program may replace.

#include <cstdint>

namespace corvane::py {

enum class MainThread : std::uint8_t {
    Yes,
    No,
    // The interpreter has not said yet: the thread may be the main one.
    NotKnownYet,
};

// Sets out to learn the main thread, once per process: a pending call,
// which the interpreter runs on that thread only, records it; in a child
// forked later the forking thread becomes the main one, as the interpreter
// makes it. Needs the lock. Does nothing in another interpreter, where the
// pending call would wait for that interpreter instead; a later call
// retries when the interpreter's queue of pending calls was full.
void learn_main_thread() noexcept;

// Whether the thread with `ident` (PyThread_get_thread_ident) is the main
// interpreter's main thread. Needs no lock, costs two atomic loads.
MainThread main_thread_is(unsigned long ident) noexcept;

}  // namespace corvane::py
