#pragma once

// Interpreter-lock bookkeeping. Python threads enter the module holding the
// lock; runtime threads never hold it, so a Python object they let go of is
// queued and released by the next entry point. The few runtime jobs that
// must call into Python (completing an asyncio future) take the lock
// through with_interpreter_lock, which refuses once the interpreter is
// exiting: nobody awaits their outcome any more.
//
// The exit waits for nobody's Python code. Once it has begun, the
// interpreter ends any other thread that takes the lock back, wherever
// that happens: in a call into the program's code, in a finaliser a
// release runs, or where the module itself gave the lock up. Such a thread
// waits for the process to end where it was ended (see thread_end.hpp).

#include <chrono>

#include "py/python.hpp"
#include "py/thread_end.hpp"

namespace corvane::py {

// Marks the calling thread as holding the lock for one entry point and
// applies the releases queued by other threads.
class EntryScope {
public:
    EntryScope() noexcept;
    ~EntryScope();
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
};

// Drops one owned reference from any thread: at once when the calling
// thread runs an entry point, else queued for the next one.
void release_later(PyObject* owned) noexcept;

// Releases every queued reference. Needs the lock.
void apply_pending_releases() noexcept;

// Has `task` run, holding the lock, at the start of the next entry point on
// a Python thread: for work that needs the interpreter where it falls due
// but cannot be done there. One task at a time; a later one replaces it.
// The task leaves the error indicator as it found it.
void run_at_next_entry(void (*task)() noexcept) noexcept;

namespace detail {
// Takes the lock on a thread that does not hold it; false once the exit
// has begun. The interpreter may end the thread in here; the thread then
// waits for the process to end.
bool take_interpreter_lock() noexcept;
void give_interpreter_lock_back() noexcept;
}  // namespace detail

// Runs `f` holding the interpreter lock, from a thread that does not hold
// it: a runtime thread (which gets a thread state of its own for its whole
// life on first use), or a Python thread that gave it up. False, with `f`
// never run, once the exit has begun.
template <class F>
bool with_interpreter_lock(F&& f) noexcept {
    if (!detail::take_interpreter_lock()) return false;
    surviving_thread_end(std::forward<F>(f));
    detail::give_interpreter_lock_back();
    return true;
}

// Gives up the interpreter lock on a Python thread for the life of the
// object (a wait that must not hold up other threads) and takes it back on
// the way out. The only way any code here gives the lock up. A thread that
// would take it back once the exit has begun, other than the exiting one,
// waits for the process to end instead: the destructor never returns.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept;
    ~WithoutInterpreterLock();
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* saved_;
};

// A long stretch of work that holds the interpreter lock without running
// Python code of its own (handing on or completing thousands of event
// reads), during which other threads may have the lock, as the
// interpreter's own switching never comes.
//
// Between units of the work, it gives the lock up once twice the
// interpreter's switch interval has passed since the stretch began or last
// gave it up; never more often: a thread waiting for the lock asks the
// holder to give it up only after a whole interval without a switch, and a
// lock given up and taken straight back before that only starts the
// waiter's interval anew, so that it would never get in.
//
// Once the exit has begun, a stretch shares the lock no more and, on any
// thread but the exiting one, stops after the unit in hand: nobody will
// await the rest.
//
// Needs the lock, and no Python error set.
class InterpreterLockSharing {
public:
    InterpreterLockSharing() noexcept;
    InterpreterLockSharing(const InterpreterLockSharing&) = delete;
    InterpreterLockSharing& operator=(const InterpreterLockSharing&) = delete;
    // Whether to go on with the next unit: false once the exit has begun,
    // but on the exiting thread itself.
    [[nodiscard]] bool between_units() noexcept;

private:
    std::chrono::steady_clock::time_point since_;
    std::chrono::steady_clock::duration period_{};  // read when first needed
};

// Called at interpreter exit, holding the lock, after the last exit handler
// and before finalisation starts: from now on no runtime thread takes the
// lock, no awaitable can complete, and no stretch shares the lock. Waits
// only for runtime threads making their thread state (a few microseconds,
// without the lock): never for Python code.
void mark_finalizing() noexcept;
bool finalizing() noexcept;

// What a child forked once the exit has begun, from a thread other than
// the exiting one, runs at its first entry point, as a fresh process: the
// module's own exit hook went with the parent's exit.
void set_exit_hook_rearm(void (*rearm)() noexcept) noexcept;

// Keeps the main interpreter, the one runtime threads make their thread
// states in, when the calling thread runs in it. Called wherever work for
// the runtime begins. Needs the lock.
void remember_interpreter() noexcept;

}  // namespace corvane::py
