#include "py/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "py/ref.hpp"

namespace corvane::py {

namespace detail {
std::atomic<bool> g_exit_begun{false};
}  // namespace detail

namespace {

using detail::g_exit_begun;

// Entry points and lock holds the calling thread is inside: a reference it
// lets go of is released at once.
thread_local int t_entry_depth = 0;

// The thread that runs the exit: the one thread that may still take the
// lock back afterwards (a blocking call made by a later exit hook).
std::atomic<std::thread::id> g_exiting_thread{};
// Runtime threads making their thread state: the exit waits for them, as
// that must not meet an interpreter being torn down.
std::atomic<int> g_states_in_making{0};
std::atomic<void (*)() noexcept> g_next_entry_task{nullptr};
std::atomic<void (*)() noexcept> g_exit_hook_rearm{nullptr};

// Never destroyed: runtime threads may queue while static destructors run.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    // Read first by every entry, which almost never finds anything queued.
    std::atomic<bool> any{false};

    PendingReleases() { pthread_atfork(&prepare, &parent, &child); }
    static void prepare();
    static void parent();
    static void child();
};

PendingReleases& pending() {
    static PendingReleases* p = new PendingReleases();
    return *p;
}

// Runtime threads take the queue's mutex; a child forked while one held it
// must not inherit it locked. Nothing here allocates: the child of a
// process with other threads may not.
void PendingReleases::prepare() { pending().mutex.lock(); }
void PendingReleases::parent() { pending().mutex.unlock(); }
void PendingReleases::child() { new (&pending().mutex) std::mutex(); }

// In a child, the parent's other threads do not exist, their thread states
// in the making among them. Forked once the exit had begun, by a thread
// other than the exiting one, the child is a process of its own, whose
// exit is still to come. Allocates nothing, as the child of a process with
// other threads may not.
void reset_exit_in_child() {
    g_states_in_making.store(0);
    if (g_exit_begun.load() && !detail::is_exiting_thread()) {
        g_exiting_thread.store(std::thread::id());
        g_exit_begun.store(false);
        if (auto* rearm = g_exit_hook_rearm.load()) g_next_entry_task.store(rearm);
    }
}

// Registered before the exit can begin or a runtime thread make its state.
void watch_forks_for_the_exit() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, &reset_exit_in_child) == 0;
    (void)registered;
}

// What the interpreter says its switch interval is, or its default.
std::chrono::steady_clock::duration switch_interval() noexcept try {
    constexpr std::chrono::milliseconds kDefault{5};
    PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
    Ref seconds(get ? PyObject_CallNoArgs(get) : nullptr);
    const double value = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
    PyErr_Clear();
    if (!(value > 0.0 && value < 60.0)) return kDefault;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// The interpreter every thread state here is made in: the main one, kept
// by remember_interpreter where work for the runtime begins.
std::atomic<PyInterpreterState*> g_interpreter{nullptr};

// A thread state for a runtime thread, which keeps it for its whole life.
// Null once the exit has begun: counted before the look, as the exit marks
// before it counts, so either the exit waits for it or it sees the exit.
PyThreadState* make_runtime_thread_state() noexcept {
    watch_forks_for_the_exit();
    g_states_in_making.fetch_add(1);
    PyThreadState* state = nullptr;
    if (!g_exit_begun.load()) {
        if (PyInterpreterState* interpreter = g_interpreter.load()) state = PyThreadState_New(interpreter);
    }
    g_states_in_making.fetch_sub(1);
    return state;
}

}  // namespace

namespace detail {

bool is_exiting_thread() noexcept { return g_exiting_thread.load() == std::this_thread::get_id(); }

bool take_interpreter_lock() noexcept {
    if (g_exit_begun.load()) return false;
    // A Python thread has its own state; a runtime thread has the one it
    // made on its first call, which the interpreter knows it by from then.
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (!state) state = make_runtime_thread_state();
    if (!state) return false;
    // Once finalisation has begun, the interpreter ends the thread here.
    surviving_thread_end([state] { PyEval_RestoreThread(state); });
    ++t_entry_depth;
    return true;
}

void give_interpreter_lock_back() noexcept {
    --t_entry_depth;
    (void)PyEval_SaveThread();
}

}  // namespace detail

EntryScope::EntryScope() noexcept {
    ++t_entry_depth;
    apply_pending_releases();
    // Loaded first: every entry passes here, and a task is almost never due.
    if (g_next_entry_task.load(std::memory_order_relaxed) == nullptr) return;
    if (auto* task = g_next_entry_task.exchange(nullptr)) surviving_thread_end(task);
}

EntryScope::~EntryScope() { --t_entry_depth; }

void release_later(PyObject* owned) noexcept {
    if (!owned || python_left_to_the_exit()) return;
    if (t_entry_depth > 0) {
        release_owned(owned);
        return;
    }
    PendingReleases& p = pending();
    std::lock_guard lock(p.mutex);
    try {
        p.objects.push_back(owned);
        p.any.store(true, std::memory_order_relaxed);
    } catch (...) {
        // Out of memory: leaking the object is the only safe choice
        // without the lock.
    }
}

void run_at_next_entry(void (*task)() noexcept) noexcept { g_next_entry_task.store(task); }

void apply_pending_releases() noexcept {
    PendingReleases& p = pending();
    // A release queued as this looks is applied by the next entry.
    if (!p.any.load(std::memory_order_relaxed)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(p.mutex);
        p.any.store(false, std::memory_order_relaxed);
        batch.swap(p.objects);
    }
    // Outside the mutex: a release can run Python code that queues again.
    for (PyObject* o : batch) release_owned(o);
}

WithoutInterpreterLock::WithoutInterpreterLock() noexcept : saved_(PyEval_SaveThread()) {}

WithoutInterpreterLock::~WithoutInterpreterLock() {
    // The interpreter would end this thread as it takes the lock back, or
    // soon after; the exiting thread itself goes on (a blocking call made
    // by a later exit hook).
    if (python_left_to_the_exit()) wait_for_the_process_to_end();
    surviving_thread_end([this] { PyEval_RestoreThread(saved_); });
}

InterpreterLockSharing::InterpreterLockSharing() noexcept : since_(std::chrono::steady_clock::now()) {}

bool InterpreterLockSharing::between_units() noexcept {
    if (g_exit_begun.load()) return detail::is_exiting_thread();
    // Most stretches end well within any switch interval: they never ask
    // the interpreter for it.
    constexpr std::chrono::milliseconds kShortest{1};
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < kShortest) return true;
    if (period_ == std::chrono::steady_clock::duration::zero()) period_ = 2 * switch_interval();
    if (now - since_ < period_) return true;
    { WithoutInterpreterLock let_others_in; }
    since_ = std::chrono::steady_clock::now();
    // The exit may have begun while the lock was away.
    return !g_exit_begun.load() || detail::is_exiting_thread();
}

void mark_finalizing() noexcept {
    watch_forks_for_the_exit();
    g_exiting_thread.store(std::this_thread::get_id());
    g_exit_begun.store(true);
    while (g_states_in_making.load() > 0) std::this_thread::yield();
}

bool finalizing() noexcept { return g_exit_begun.load(); }

void set_exit_hook_rearm(void (*rearm)() noexcept) noexcept { g_exit_hook_rearm.store(rearm); }

void remember_interpreter() noexcept {
    if (g_interpreter.load(std::memory_order_relaxed)) return;
    // The main interpreter's, as the interpreter's own calls from threads
    // it does not know (PyGILState_Ensure) would use.
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (PyInterpreterState_GetID(interpreter) != 0) return;
    PyInterpreterState* expected = nullptr;
    g_interpreter.compare_exchange_strong(expected, interpreter);
}

}  // namespace corvane::py
