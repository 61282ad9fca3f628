// The one runtime of the process: built once, its thread count fixed by the
// first request, every thread named "corvane-io", and a fresh one in a
// child made by fork(), also when the fork races another thread that is
// asking for the runtime.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/api.hpp"
#include "net_test_support.hpp"

#if defined(__SANITIZE_THREAD__)
// The fork tests start threads in the child of a threaded process, which
// ThreadSanitizer refuses by default.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using testing::kDeadline;
using testing::log_capture;

constexpr std::string_view kWarnText = "runtime_threads is set once per process; keeping the running value";

std::string thread_name(const std::string& task_dir) {
    std::ifstream in(task_dir + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string own_thread_name() { return thread_name("/proc/self/task/" + std::to_string(::gettid())); }

std::size_t warnings() { return log_capture().matching(kWarnText).size(); }

ProcessRuntime& the_runtime(std::optional<std::size_t> threads = std::nullopt) {
    auto r = process_runtime(threads);
    if (!r) {
        ADD_FAILURE() << "the runtime could not be built: " << r.error().message;
        std::abort();
    }
    return **r;
}

// The runtime with every one of its threads running. Forking while a new
// thread is still being set up can leave the child waiting for ever on a
// lock of the sanitizer's thread bookkeeping that the starting thread held.
ProcessRuntime& settled_runtime() {
    ProcessRuntime& rt = the_runtime();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        std::size_t named = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (thread_name(task.path().string()) == "corvane-io") ++named;
        if (named >= rt.threads() + kBlockingThreads) break;
        std::this_thread::sleep_for(1ms);
    }
    return rt;
}

// Holds `count` jobs on `ex` until all of them run at once, so each is on a
// thread of its own, and collects the names of those threads.
std::vector<std::string> names_of_all_threads(ProcessRuntime::Executor ex, std::size_t count) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t arrived = 0;
        std::size_t left = 0;
        bool open = false;
        std::vector<std::string> names;
    };
    auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(ex, [gate, count] {
            std::unique_lock lock(gate->mutex);
            gate->names.push_back(own_thread_name());
            ++gate->arrived;
            gate->cv.notify_all();
            gate->cv.wait_for(lock, kDeadline, [&] { return gate->open || gate->arrived == count; });
            ++gate->left;
            gate->cv.notify_all();
        });
    }
    std::unique_lock lock(gate->mutex);
    const bool together = gate->cv.wait_for(lock, kDeadline, [&] { return gate->arrived == count; });
    gate->open = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, kDeadline, [&] { return gate->left == gate->arrived; });
    if (!together) ADD_FAILURE() << "only " << gate->arrived << " of " << count << " threads ran a job at once";
    return gate->names;
}

TEST(ProcessRuntime, BuiltOnceAndSharedWithoutACount) {
    const std::size_t before = warnings();
    ProcessRuntime& first = the_runtime();
    ProcessRuntime& again = the_runtime();
    EXPECT_EQ(&first, &again);
    EXPECT_GE(first.threads(), 1u);
    EXPECT_EQ(warnings(), before) << "a call without a count never warns";

    std::vector<std::thread> callers;
    std::vector<ProcessRuntime*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&seen, i] { seen[i] = &the_runtime(); });
    for (auto& t : callers) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &first);
}

TEST(ProcessRuntime, AnotherCountKeepsTheRunningOneAndWarns) {
    ProcessRuntime& rt = the_runtime();
    const std::size_t running = rt.threads();
    const std::size_t before = warnings();

    EXPECT_EQ(&the_runtime(running), &rt);
    EXPECT_EQ(warnings(), before) << "the same count never warns";

    EXPECT_EQ(&the_runtime(running + 3), &rt);
    EXPECT_EQ(rt.threads(), running);
    const auto records = log_capture().matching(kWarnText);
    ASSERT_EQ(records.size(), before + 1);
    const auto& w = records.back();
    EXPECT_EQ(w.level, log::Level::Warn);
    EXPECT_EQ(w.target, "_corvane::runtime");
    ASSERT_EQ(w.fields.size(), 2u);
    EXPECT_EQ(w.fields[0], std::make_pair(std::string("requested"), std::to_string(running + 3)));
    EXPECT_EQ(w.fields[1], std::make_pair(std::string("running"), std::to_string(running)));
}

TEST(ProcessRuntime, EveryThreadIsNamedCorvaneIo) {
    ProcessRuntime& rt = the_runtime();
    for (const auto& name : names_of_all_threads(rt.executor(), rt.threads())) EXPECT_EQ(name, "corvane-io");
    for (const auto& name : names_of_all_threads(rt.blocking_executor(), kBlockingThreads))
        EXPECT_EQ(name, "corvane-io");

    std::size_t named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (thread_name(task.path().string()) == "corvane-io") ++named;
    EXPECT_GE(named, rt.threads() + kBlockingThreads);
}

// What a child checks; its exit status says which check failed.
int child_checks(ProcessRuntime* parents, std::size_t parent_threads, std::size_t warnings_before) {
    const std::size_t wanted = parent_threads + 2;
    auto r = process_runtime(wanted);
    if (!r) return 10;
    if (*r == parents) return 11;
    if ((*r)->threads() != wanted) return 12;
    if (warnings() != warnings_before) return 13;
    if (*process_runtime() != *r) return 14;
    // Both executors of the child's runtime run work.
    auto ran =
        run_blocking((*r)->executor(), []() -> asio::awaitable<int> { co_return 1; }(), core::Duration::from_secs(20));
    if (ran.status != RunStatus::Done || ran.value != 1) return 15;
    std::promise<std::string> blocking_name;
    auto got = blocking_name.get_future();
    asio::post((*r)->blocking_executor(), [&] { blocking_name.set_value(own_thread_name()); });
    if (got.wait_for(kDeadline) != std::future_status::ready || got.get() != "corvane-io") return 16;
    return 0;
}

// Waits for a child with a bounded loop; a child that hangs is killed and
// reported.
int wait_child(pid_t child) {
    const auto end = std::chrono::steady_clock::now() + 2 * kDeadline;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(ProcessRuntime, ChildAfterForkBuildsItsOwn) {
    ProcessRuntime& parents = settled_runtime();
    const std::size_t before = warnings();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(child_checks(&parents, parents.threads(), before));
    EXPECT_EQ(wait_child(child), 0);
    // The parent keeps its own.
    EXPECT_EQ(&the_runtime(), &parents);
}

// Forks while another thread keeps asking for the runtime: a child forked
// while that thread held the runtime's lock would wait for ever.
TEST(ProcessRuntime, ForkWhileAnotherThreadAsksForTheRuntime) {
    // Asking for another count logs while the lock is held, which keeps
    // the lock taken for long stretches.
    const std::size_t other = settled_runtime().threads() + 1;
    log_capture().set_min_level(log::Level::Error);
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop.load()) (void)process_runtime(other);
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto r = process_runtime(1);
            ::_exit(r ? 0 : 10);
        }
        if (wait_child(child) != 0) {
            stop.store(true);
            asker.join();
            FAIL() << "the child of fork " << i << " hung or failed";
        }
    }
    stop.store(true);
    asker.join();
    log_capture().set_min_level(log::Level::Trace);
}

}  // namespace
}  // namespace corvane::net
