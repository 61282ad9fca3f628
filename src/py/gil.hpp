#pragma once

// Interpreter-lock bookkeeping. Python threads enter the module holding the
// lock; runtime threads never hold it, so a Python object they let go of is
// queued and released by the next entry point. The few runtime jobs that
// must call into Python (completing an asyncio future) take the lock
// through InterpreterLock, which refuses once the interpreter is shutting
// down: taking the lock then would hang or crash the exiting process.

#include <chrono>
#include <optional>

#include "py/python.hpp"

namespace corvane::py {

// Marks the calling thread as holding the lock for one entry point and
// applies the releases queued by other threads.
//
// The exit waits for a thread inside an entry point, but for the time the
// module itself has given the lock up (WithoutInterpreterLock: a blocking
// call's wait, say), so that Python code the module calls, which may let
// the lock go and take it back (an event loop's own methods, an argument's
// conversion), never meets the interpreter ending the thread inside the
// module's frames. A thread that would enter once the exit has begun,
// other than the exiting one, gives the lock up and waits for the process
// to end instead.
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

// The interpreter lock taken from a thread the interpreter does not know.
class InterpreterLock {
public:
    // Nothing when the interpreter is finalising.
    static std::optional<InterpreterLock> acquire() noexcept;
    InterpreterLock(InterpreterLock&& other) noexcept;
    InterpreterLock& operator=(InterpreterLock&&) = delete;
    ~InterpreterLock();

private:
    InterpreterLock() noexcept = default;
    PyGILState_STATE state_{};
    bool held_ = false;
};

// Gives up the interpreter lock on a Python thread for the life of the
// object (a wait that must not hold up other threads) and takes it back on
// the way out. Once the interpreter is finalising, taking it back would end
// the thread in the middle of the module's code; a thread the exit does not
// wait for then waits for the process to end instead, and the destructor
// never returns. The exiting thread, and a thread the exit waits for (see
// InterpreterLockSharing), take it back. The only way any code here gives
// the lock up.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept;
    ~WithoutInterpreterLock();
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* saved_;
    bool entry_counted_;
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
// The exit and a stretch settle this way. The exit waits for a stretch
// begun before it, which from then on shares the lock no more, and, on
// any thread but the exiting one, stops after the unit in hand: nobody
// will await the rest. So its thread leaves the module soon, before the
// interpreter could end it there (which, inside a frame that must not
// throw, aborts the process). A stretch that would begin once the exit
// has begun, on any thread but the exiting one, never begins: its thread
// gives the lock up and waits for the process to end.
//
// Needs the lock, and no Python error set.
class InterpreterLockSharing {
public:
    InterpreterLockSharing() noexcept;
    ~InterpreterLockSharing();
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
// lock, no awaitable can complete, and no stretch begins; waits (with the
// lock released) for the threads the exit lets finish to leave: runtime
// threads that hold the lock or wait for it, and stretches begun before.
// They do bounded work once the exit has begun, so the wait has no limit:
// any thread let go earlier would be ended by the interpreter inside the
// module's code as it takes the lock back.
void mark_finalizing() noexcept;
bool finalizing() noexcept;

}  // namespace corvane::py
