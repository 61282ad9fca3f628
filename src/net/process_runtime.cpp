#include "net/process_runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "net/log.hpp"

namespace corvane::net {

namespace {

// The runtime in use and who built it.
//
// The slot and every runtime it ever held are deliberately never destroyed:
// at exit the workers may still be running tasks (a node nobody closed, a
// thread waiting for a foreign lock), and destroying the runtime would
// either join threads that never return or pull the context out from under
// them. The process's end reclaims everything.
struct Slot {
    std::mutex lock;
    ProcessRuntime* runtime = nullptr;
    std::size_t threads = 0;
    pid_t pid = 0;
};

void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;

Slot& slot() {
    // A child made by fork() while another thread held the lock would wait
    // for ever: the lock is taken around every fork(), so the child always
    // starts with it free.
    static Slot* const s = [] {
        auto* made = new Slot;
        ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
        return made;
    }();
    return *s;
}

void lock_for_fork() noexcept { slot().lock.lock(); }
void unlock_after_fork() noexcept { slot().lock.unlock(); }

}  // namespace

Result<ProcessRuntime*, IoError> process_runtime(std::optional<std::size_t> threads) {
    const pid_t pid = ::getpid();
    Slot& s = slot();
    std::lock_guard guard(s.lock);
    if (s.runtime && s.pid == pid) {
        if (threads && *threads != s.threads)
            log::emit(log::Level::Warn, "_corvane::runtime",
                      "runtime_threads is set once per process; keeping the running value",
                      {{"requested", std::to_string(*threads)}, {"running", std::to_string(s.threads)}});
        return s.runtime;
    }
    // First use in this process, or the runtime of the parent before a
    // fork(): its threads do not exist here, so it is abandoned as it is;
    // destroying it would wait for them for ever.
    const std::size_t count = threads && *threads > 0 ? *threads : 1;
    try {
        s.runtime = new ProcessRuntime(count);
    } catch (const std::system_error& e) {
        return err(io_error_from_code(e.code()));
    } catch (const std::bad_alloc&) {
        return err(io_error_from_errno(ENOMEM));
    }
    s.threads = count;
    s.pid = pid;
    return s.runtime;
}

}  // namespace corvane::net
