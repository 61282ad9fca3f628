#pragma once

// Interpreter-lock bookkeeping. Python threads enter the module holding the
// lock; runtime threads never hold it, so a Python object they let go of is
// queued and released by the next entry point. The few runtime jobs that
// must call into Python (completing an asyncio future) take the lock
// through InterpreterLock, which refuses once the interpreter is shutting
// down: taking the lock then would hang or crash the exiting process.

#include <optional>

#include "py/python.hpp"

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

// True while the calling thread runs inside an entry point.
bool thread_in_entry() noexcept;

// Drops one owned reference from any thread: at once when the calling
// thread runs an entry point, else queued for the next one.
void release_later(PyObject* owned) noexcept;

// Releases every queued reference. Needs the lock.
void apply_pending_releases() noexcept;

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

// Takes the lock back on a Python thread that gave it up inside an entry
// point (PyEval_SaveThread). Once the interpreter is shutting down, taking
// it would end the thread in the middle of the module's code; the thread
// then waits for the process to end instead, and this never returns.
void retake_lock_or_park(PyThreadState* saved) noexcept;

// Called from the module's exit hook, holding the lock: from now on no
// runtime thread takes the lock; waits (with the lock released) for those
// already on their way in to leave.
void mark_finalizing() noexcept;
bool finalizing() noexcept;

}  // namespace corvane::py
