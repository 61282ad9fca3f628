#include "py/main_thread.hpp"

#include <pthread.h>

#include <atomic>

#include "py/python.hpp"

namespace corvane::py {

namespace {

std::atomic<bool> g_known{false};
std::atomic<unsigned long> g_main_ident{0};
// The pending call is queued, or has run.
std::atomic<bool> g_asked{false};
std::atomic<bool> g_fork_handler_installed{false};

void record_calling_thread() noexcept {
    g_main_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    g_known.store(true, std::memory_order_release);
}

int record_main_thread(void*) {
    record_calling_thread();
    return 0;
}

// In the child of a fork, where only the forking thread lives and the
// interpreter makes it the main thread. Allocates nothing, takes no lock.
void on_fork_child() { record_calling_thread(); }

}  // namespace

void learn_main_thread() noexcept {
    if (!g_fork_handler_installed.exchange(true)) {
        if (pthread_atfork(nullptr, nullptr, on_fork_child) != 0) g_fork_handler_installed.store(false);
    }
    if (g_known.load(std::memory_order_acquire)) return;
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0 || g_asked.exchange(true)) return;
    if (Py_AddPendingCall(record_main_thread, nullptr) < 0) g_asked.store(false);
}

MainThread main_thread_is(unsigned long ident) noexcept {
    if (!g_known.load(std::memory_order_acquire)) return MainThread::NotKnownYet;
    return g_main_ident.load(std::memory_order_relaxed) == ident ? MainThread::Yes : MainThread::No;
}

}  // namespace corvane::py
