// Seed lookups: answers are taken as they come, and a lookup that cannot
// start counts as failed instead of throwing out of the resolution.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/channel.hpp"
#include "net/runtime.hpp"
#include "net/seed.hpp"
#include "net/seed_lookup.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using testing::block_on;
using testing::log_capture;

// A resolver whose "slow.test" answers only when the test lets it, and
// which fails every other name at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};
Gate& gate() {
    static Gate g;
    return g;
}

HostAnswer staged_resolver(const std::string& host, std::uint16_t port) {
    if (host != "slow.test") return HostAnswer{{}, "staged failure"};
    std::unique_lock lock(gate().mutex);
    gate().cv.wait(lock, [] { return gate().open; });
    return HostAnswer{{SocketAddress::v4({127, 0, 0, 1}, port)}, {}};
}

class ScopedResolver {
public:
    explicit ScopedResolver(HostResolver r) : old_(swap_host_resolver(r)) {}
    ~ScopedResolver() { swap_host_resolver(old_); }

private:
    HostResolver old_;
};

std::size_t failures_for(std::string_view seed) {
    std::size_t n = 0;
    for (const auto& r : log_capture().matching("seed did not resolve"))
        for (const auto& [name, value] : r.fields) n += name == "seed" && value == seed;
    return n;
}

TEST(SeedLookup, AFastFailureIsReportedWhileASlowerLookupStillRuns) {
    {
        // Closed again for every run: a repeated test must find it shut.
        std::lock_guard lock(gate().mutex);
        gate().open = false;
    }
    ScopedResolver staged(&staged_resolver);
    Runtime runtime(2);
    log_capture().clear();
    const std::vector<Seed> seeds{HostSeed{"slow.test", 7001}, HostSeed{"fails.test", 7002}};

    std::atomic<bool> finished = false;
    ResolvedSeeds resolved;
    std::thread resolver([&] {
        auto r = block_on(runtime.executor(), resolve_seeds(seeds, Duration::from_secs(30), false));
        if (r) resolved = std::move(*r);
        finished = true;
    });
    // The failure of the second seed must not wait for the first.
    const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while (failures_for("fails.test:7002") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(failures_for("fails.test:7002"), 1u);
    EXPECT_FALSE(finished.load());
    {
        std::lock_guard lock(gate().mutex);
        gate().open = true;
    }
    gate().cv.notify_all();
    resolver.join();

    ASSERT_TRUE(finished.load());
    EXPECT_EQ(resolved.failed, 1u);
    EXPECT_EQ(resolved.addrs, (std::vector<SocketAddress>{SocketAddress::v4({127, 0, 0, 1}, 7001)}));
    EXPECT_EQ(failures_for("slow.test:7001"), 0u);
}

// Makes every thread started from now on ask for an impossible stack, so
// that creating one fails, and puts the old default back at the end.
class NoNewThreads {
public:
    NoNewThreads() {
        pthread_getattr_default_np(&old_);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&old_);
        pthread_attr_destroy(&old_);
    }
    // Some thread libraries (a sanitizer's among them) pick their own stack
    // size; there the failure cannot be staged.
    static bool works() {
        try {
            std::thread([] {}).join();
        } catch (const std::system_error&) {
            return true;
        }
        return false;
    }

private:
    pthread_attr_t old_;
};

TEST(SeedLookup, ALookupThatCannotStartCountsAsFailed) {
    Runtime runtime(2);
    const std::vector<Seed> seeds{SocketAddress::v4({127, 0, 0, 1}, 7003), HostSeed{"localhost", 7004}};

    std::optional<ResolvedSeeds> resolved;
    std::optional<std::vector<SocketAddress>> handed;
    {
        NoNewThreads no_threads;
        if (!NoNewThreads::works()) GTEST_SKIP() << "thread creation cannot be made to fail here";
        resolved = block_on(runtime.executor(), resolve_seeds(seeds, Duration::from_secs(5), true));

        // The background rejoin hands the actor what it found, so the actor
        // clears its in-flight flag and the next rejoin can run.
        auto wake = std::make_shared<Notify>();
        auto channel = std::make_shared<Channel<std::vector<SocketAddress>>>(0, wake);
        ASSERT_TRUE(block_on(runtime.executor(), rejoin_task(seeds, channel)));
        handed = channel->try_receive();
    }
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->failed, 1u);
    EXPECT_EQ(resolved->addrs, (std::vector<SocketAddress>{SocketAddress::v4({127, 0, 0, 1}, 7003)}));
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed, (std::vector<SocketAddress>{SocketAddress::v4({127, 0, 0, 1}, 7003)}));
}

}  // namespace
}  // namespace corvane::net
