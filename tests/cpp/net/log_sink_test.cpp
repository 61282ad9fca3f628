// The routed log pipeline: thresholds, the stderr line, the bounded buffer
// and its waits.
#include "net/log_sink.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "net/notify.hpp"
#include "net_test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_ALLOCATOR_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_TEST_ALLOCATOR_HOOKS 1
#endif
#endif

#ifdef CORVANE_TEST_ALLOCATOR_HOOKS
// The sanitizers' allocator calls these after every allocation and before
// every free, in any thread.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace corvane::log {
namespace {

using net::testing::ScopedEnv;

// The child's exit code, -1 when it did not exit within `limit` (it is
// killed then: a deadlocked child never exits), -2 when a signal ended it.
int exit_code_within(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

#ifdef CORVANE_TEST_ALLOCATOR_HOOKS
std::atomic<pid_t> g_watched_parent{0};
std::atomic<int> g_child_handler_allocations{0};

void count_in_child(const volatile void*) {
    const pid_t parent = g_watched_parent.load(std::memory_order_relaxed);
    if (parent != 0 && ::getpid() != parent) g_child_handler_allocations.fetch_add(1, std::memory_order_relaxed);
}
void count_allocation_in_child(const volatile void* p, std::size_t) { count_in_child(p); }

// While it lives, counts the allocations and frees made in a child of this
// process before fork() returns there, that is by the fork's child
// handlers. The child reads the count first thing.
class ChildHandlerAllocations {
public:
    ChildHandlerAllocations() {
        g_child_handler_allocations.store(0);
        g_watched_parent.store(::getpid());
    }
    ~ChildHandlerAllocations() { g_watched_parent.store(0); }
    ChildHandlerAllocations(const ChildHandlerAllocations&) = delete;
    ChildHandlerAllocations& operator=(const ChildHandlerAllocations&) = delete;

    static bool hooks_installed() {
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(count_allocation_in_child, count_in_child) != 0;
        return installed;
    }
    // In the child; it stops counting there.
    int in_child() {
        const int n = g_child_handler_allocations.load();
        g_watched_parent.store(0);
        return n;
    }
};
#endif

// The pipeline's state is process-wide: every test starts from an empty
// buffer and restores the route and threshold.
class LogSink : public ::testing::Test {
protected:
    void SetUp() override {
        saved_threshold_ = threshold();
        saved_route_ = routed_to_buffer();
        (void)buffer_drain();
    }
    void TearDown() override {
        (void)buffer_drain();
        set_threshold(saved_threshold_);
        set_route_to_buffer(saved_route_);
    }
    Threshold saved_threshold_ = 2;
    bool saved_route_ = false;
};

TEST(LogThresholds, CorvaneLogWords) {
    const std::pair<const char*, Threshold> cases[] = {
        {nullptr, 2},   {"", 2},          {"off", 0},     {"error", 1},    {"warn", 2},
        {"info", 3},    {"debug", 4},     {"trace", 5},   {" Debug\n", 4}, {"TRACE", 5},
        {"warning", 2}, {"WARN", 2},      {"verbose", 2}, {"\xff", 2},     {"\xe2\x80\x83info", 3},
        {"of f", 2},    {"debugging", 2},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value : "unset");
        ScopedEnv env("CORVANE_LOG", value);
        EXPECT_EQ(threshold_from_env(), expected);
    }
}

TEST(LogThresholds, FromPythonLoggingLevels) {
    const std::pair<std::int64_t, Threshold> cases[] = {
        {INT64_MIN, 5}, {-1, 5}, {0, 5},  {5, 5},  {6, 4},  {10, 4}, {11, 3},
        {20, 3},        {21, 2}, {30, 2}, {31, 1}, {50, 1}, {51, 0}, {INT64_MAX, 0},
    };
    for (const auto& [level, expected] : cases) EXPECT_EQ(threshold_for_python_level(level), expected) << level;
}

TEST(LogThresholds, PythonLevelNumbers) {
    EXPECT_EQ(python_level_number(Level::Trace), 5);
    EXPECT_EQ(python_level_number(Level::Debug), 10);
    EXPECT_EQ(python_level_number(Level::Info), 20);
    EXPECT_EQ(python_level_number(Level::Warn), 30);
    EXPECT_EQ(python_level_number(Level::Error), 40);
}

TEST_F(LogSink, ThresholdDecidesWhichLevelsPass) {
    const RoutedSubscriber s;
    const Level all[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
    for (Threshold t = 0; t <= 5; ++t) {
        set_threshold(t);
        for (const Level l : all) {
            const int rank = 5 - static_cast<int>(l);  // ERROR 1 ... TRACE 5
            EXPECT_EQ(s.enabled(l), rank <= t) << int(t) << " " << level_name(l);
        }
    }
}

TEST_F(LogSink, StderrRouteWritesOneLine) {
    set_route_to_buffer(false);
    RoutedSubscriber s;
    const Field fields[] = {{"a", "1"}, {"b", "x"}};
    ::testing::internal::CaptureStderr();
    s.write(Record{Level::Info, "corvane_net", "node started", fields});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "corvane  INFO corvane_net: node started a=1 b=x\n");
    EXPECT_FALSE(buffer_pending());
}

TEST_F(LogSink, BufferRouteKeepsTargetLevelAndText) {
    set_route_to_buffer(true);
    RoutedSubscriber s;
    const Field fields[] = {{"n", "2"}};
    s.write(Record{Level::Warn, "_corvane::runtime", "keeping the running value", fields});
    s.write(Record{Level::Error, "corvane_net", "", {}});
    Drained d = buffer_drain();
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0].target, "_corvane::runtime");
    EXPECT_EQ(d.records[0].level, 30);
    EXPECT_EQ(d.records[0].message, "keeping the running value n=2");
    EXPECT_EQ(d.records[1].level, 40);
    EXPECT_EQ(d.records[1].message, "");
    EXPECT_EQ(d.dropped, 0u);
}

TEST_F(LogSink, FullBufferDropsTheOldestAndCounts) {
    for (int i = 0; i < 4100; ++i) buffer_push(BufferedRecord{"t", 20, std::to_string(i)});
    Drained d = buffer_drain();
    ASSERT_EQ(d.records.size(), kBufferCapacity);
    EXPECT_EQ(d.records.front().message, "4");
    EXPECT_EQ(d.records.back().message, "4099");
    EXPECT_EQ(d.dropped, 4u);
    Drained again = buffer_drain();
    EXPECT_TRUE(again.records.empty());
    EXPECT_EQ(again.dropped, 0u);
}

TEST_F(LogSink, WaitSeesPendingRecordsAndDrops) {
    EXPECT_FALSE(buffer_pending());
    EXPECT_FALSE(buffer_wait(std::chrono::nanoseconds(0)));
    buffer_push(BufferedRecord{"t", 20, "m"});
    EXPECT_TRUE(buffer_wait(std::chrono::nanoseconds(0)));
    (void)buffer_drain();
    EXPECT_FALSE(buffer_wait(std::chrono::milliseconds(20)));
}

TEST_F(LogSink, WaitWakesWhenARecordArrives) {
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        buffer_push(BufferedRecord{"t", 30, "late"});
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(buffer_wait(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    writer.join();
}

// A child forked while other threads log must be able to log and drain:
// no lock of the pipeline may reach it held.
TEST_F(LogSink, ForkedChildrenCanLogWhileTheParentLogs) {
#if defined(__SANITIZE_ADDRESS__)
    // A child that logs allocates (records hold text, the buffer grows),
    // and this AddressSanitizer's allocator does nothing at a fork: a lock
    // a parent's writer held then stays taken in the child for good. The
    // fork handlers themselves allocate nothing, which the test below
    // checks under the sanitizers.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe to use in the child of a fork";
#endif
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&stop] {
            while (!stop.load()) {
                buffer_push(BufferedRecord{"t", 20, "busy"});
                (void)current();  // reads the subscriber slot, as every record does
            }
        });
    bool all_clean = true;
    for (int i = 0; i < 30 && all_clean; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            buffer_push(BufferedRecord{"t", 40, "child"});
            const bool ok = buffer_pending() && !buffer_drain().records.empty();
            emit(Level::Error, "t", "child record");
            ::_exit(ok ? 0 : 1);
        }
        all_clean = exit_code_within(pid, std::chrono::seconds(20)) == 0;
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    EXPECT_TRUE(all_clean);
}

// The child of a process with other threads must not allocate before fork()
// returns: another thread may have held the allocator's lock at the fork,
// which then stays held for ever in the child. Yet each child, and each of
// its own children, needs a wake-up no thread of its parent was using.
TEST_F(LogSink, ForkedChildrenTakeAFreshWakeUpWithoutAllocating) {
#ifndef CORVANE_TEST_ALLOCATOR_HOOKS
    GTEST_SKIP() << "counting allocations needs a sanitizer's allocator hooks";
#else
    enum : int { kClean = 0, kAllocated = 1, kParentsWakeUp = 2, kGrandchild = 10, kGrandchildLost = 30 };
    const auto check_forked = [](ChildHandlerAllocations& counted, const net::Notify* parents_wakeup) {
        if (counted.in_child() != 0) return kAllocated;
        return &buffer_wakeup() == parents_wakeup ? kParentsWakeUp : kClean;
    };
    ASSERT_TRUE(ChildHandlerAllocations::hooks_installed());
    (void)buffer_pending();  // the pipeline, and so its fork handlers, exist
    const net::Notify* parents = &buffer_wakeup();
    pid_t child = 0;
    {
        ChildHandlerAllocations counted;
        child = ::fork();
        if (child == 0) {
            int code = check_forked(counted, parents);
            if (code == kClean) {
                // The spare made in the parent is used up: the child's own
                // fork must make another.
                const net::Notify* own = &buffer_wakeup();
                pid_t grandchild = 0;
                {
                    ChildHandlerAllocations counted_again;
                    grandchild = ::fork();
                    if (grandchild == 0) ::_exit(check_forked(counted_again, own));
                }
                const int g = grandchild < 0 ? -1 : exit_code_within(grandchild, std::chrono::seconds(20));
                if (g != kClean) code = g < 0 ? kGrandchildLost : kGrandchild + g;
            }
            ::_exit(code);
        }
    }
    ASSERT_GE(child, 0);
    EXPECT_EQ(exit_code_within(child, std::chrono::seconds(40)), kClean)
        << "1: a fork handler allocated or freed in the child; 2: the child kept its parent's wake-up; "
           "10 more: the same in the grandchild";
#endif
}

}  // namespace
}  // namespace corvane::log
