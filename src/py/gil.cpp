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

namespace {

thread_local int t_entry_depth = 0;
// InterpreterLocks and stretches of lock sharing the calling thread is
// inside: it passed the finalising check, and the exit waits for it to
// leave, letting it take the lock back whenever it gave it up.
thread_local int t_let_in_depth = 0;
// Entry points the calling thread is inside, and whether they count among
// the threads the exit waits for: they do while the thread holds the lock
// or takes it back in code the module called (Python code that let it go),
// not while the module itself has given it up to wait.
thread_local int t_entries = 0;
thread_local bool t_entry_counted = false;

std::atomic<bool> g_finalizing{false};
// The thread that runs the exit: the one thread that may still take the
// lock back afterwards (a blocking call made by a later exit hook).
std::atomic<std::thread::id> g_exiting_thread{};
// Threads that passed the finalising check and may hold, or wait for, the
// interpreter lock: the exit waits for them.
std::atomic<int> g_lock_users{0};
std::atomic<void (*)() noexcept> g_next_entry_task{nullptr};

// Never destroyed: runtime threads may queue while static destructors run.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;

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
// must not inherit it locked.
void PendingReleases::prepare() { pending().mutex.lock(); }
void PendingReleases::parent() { pending().mutex.unlock(); }
void PendingReleases::child() {
    new (&pending().mutex) std::mutex();
    // The parent's other threads do not exist in the child; the forking
    // thread's own count stays.
    g_lock_users.store(t_let_in_depth + (t_entry_counted ? 1 : 0));
}

bool is_exiting_thread() noexcept { return g_exiting_thread.load() == std::this_thread::get_id(); }

// Where a thread that must not take the lock back goes once the
// interpreter is finalising: the process ends around it.
[[noreturn]] void wait_for_the_process_to_end() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The calling thread, holding the lock, goes into the module's code, which
// the exit must wait for. Counted before the look, as the exit marks before
// it counts: either the exit waits for this thread, or the thread sees the
// exit. Once the exit has begun, only the exiting thread and threads the
// exit already waits for go in; any other gives the lock up and waits for
// the process to end, so that the interpreter never ends it in there.
void go_in() noexcept {
    g_lock_users.fetch_add(1);
    if (g_finalizing.load() && t_let_in_depth == 0 && !t_entry_counted && !is_exiting_thread()) {
        g_lock_users.fetch_sub(1);
        (void)PyEval_SaveThread();
        wait_for_the_process_to_end();
    }
}

}  // namespace

EntryScope::EntryScope() noexcept {
    if (t_entries++ == 0) {
        go_in();
        t_entry_counted = true;
    }
    ++t_entry_depth;
    apply_pending_releases();
    // Loaded first: every entry passes here, and a task is almost never due.
    if (g_next_entry_task.load(std::memory_order_relaxed) == nullptr) return;
    if (auto* task = g_next_entry_task.exchange(nullptr)) task();
}

EntryScope::~EntryScope() {
    --t_entry_depth;
    if (--t_entries == 0 && std::exchange(t_entry_counted, false)) g_lock_users.fetch_sub(1);
}

void release_later(PyObject* owned) noexcept {
    if (!owned) return;
    if (t_entry_depth > 0) {
        Py_DECREF(owned);
        return;
    }
    PendingReleases& p = pending();
    std::lock_guard lock(p.mutex);
    try {
        p.objects.push_back(owned);
    } catch (...) {
        // Out of memory: leaking the object is the only safe choice
        // without the lock.
    }
}

void run_at_next_entry(void (*task)() noexcept) noexcept { g_next_entry_task.store(task); }

void apply_pending_releases() noexcept {
    std::vector<PyObject*> batch;
    {
        PendingReleases& p = pending();
        std::lock_guard lock(p.mutex);
        if (p.objects.empty()) return;
        batch.swap(p.objects);
    }
    // Outside the mutex: a release can run Python code that queues again.
    for (PyObject* o : batch) Py_DECREF(o);
}

std::optional<InterpreterLock> InterpreterLock::acquire() noexcept {
    g_lock_users.fetch_add(1);
    if (g_finalizing.load()) {
        g_lock_users.fetch_sub(1);
        return std::nullopt;
    }
    // A runtime thread keeps one thread state for its whole life, made on
    // its first call: without it every acquisition would build and tear
    // down a thread state.
    thread_local bool anchored = false;
    if (!anchored && PyGILState_GetThisThreadState() == nullptr) {
        (void)PyGILState_Ensure();
        (void)PyEval_SaveThread();
    }
    anchored = true;
    InterpreterLock l;
    l.state_ = PyGILState_Ensure();
    l.held_ = true;
    ++t_entry_depth;
    ++t_let_in_depth;
    return l;
}

InterpreterLock::InterpreterLock(InterpreterLock&& other) noexcept
    : state_(other.state_), held_(std::exchange(other.held_, false)) {}

InterpreterLock::~InterpreterLock() {
    if (!held_) return;
    --t_entry_depth;
    --t_let_in_depth;
    PyGILState_Release(state_);
    g_lock_users.fetch_sub(1);
}

WithoutInterpreterLock::WithoutInterpreterLock() noexcept
    : saved_(PyEval_SaveThread()), entry_counted_(std::exchange(t_entry_counted, false)) {
    // A thread waiting here, its entry aside, is not one the exit waits
    // for (it may wait for good): on its way back, it looks again.
    if (entry_counted_) g_lock_users.fetch_sub(1);
}

WithoutInterpreterLock::~WithoutInterpreterLock() {
    g_lock_users.fetch_add(1);
    // The exiting thread and the threads already let in are the ones that
    // finalisation waits for, so taking the lock back is safe for them.
    const bool let_in = is_exiting_thread() || t_let_in_depth > 0;
    if (g_finalizing.load() && !let_in) {
        g_lock_users.fetch_sub(1);
        wait_for_the_process_to_end();
    }
    PyEval_RestoreThread(saved_);
    // Back inside its entry, which counts again with what was added above.
    if (entry_counted_)
        t_entry_counted = true;
    else
        g_lock_users.fetch_sub(1);
}

namespace {

// What the interpreter says its switch interval is, or its default.
std::chrono::steady_clock::duration switch_interval() noexcept {
    constexpr std::chrono::milliseconds kDefault{5};
    PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
    Ref seconds(get ? PyObject_CallNoArgs(get) : nullptr);
    const double value = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
    PyErr_Clear();
    if (!(value > 0.0 && value < 60.0)) return kDefault;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

InterpreterLockSharing::InterpreterLockSharing() noexcept : since_(std::chrono::steady_clock::now()) {
    go_in();
    ++t_let_in_depth;
}

InterpreterLockSharing::~InterpreterLockSharing() {
    --t_let_in_depth;
    g_lock_users.fetch_sub(1);
}

bool InterpreterLockSharing::between_units() noexcept {
    // The exit waits for this stretch: it keeps the lock from here on, so
    // that it never has to take it back, and ends as soon as it can.
    if (g_finalizing.load()) return is_exiting_thread();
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
    return !g_finalizing.load() || is_exiting_thread();
}

void mark_finalizing() noexcept {
    g_exiting_thread.store(std::this_thread::get_id());
    g_finalizing.store(true);
    // Whatever the exiting thread is inside itself is not waited for.
    const int own = t_let_in_depth + (t_entry_counted ? 1 : 0);
    if (g_lock_users.load() <= own) return;
    // Threads already past the check need the lock to finish; give it up
    // while they do. Each of them does bounded work from now on, and none
    // waits for this thread: a thread let go before it has left would be
    // ended by the interpreter as it takes the lock back.
    WithoutInterpreterLock unlocked;
    while (g_lock_users.load() > own) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool finalizing() noexcept { return g_finalizing.load(); }

}  // namespace corvane::py
