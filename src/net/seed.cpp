#include "net/seed.hpp"

#include <netdb.h>
#include <pthread.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "net/clock.hpp"
#include "net/node_internals.hpp"
#include "net/log.hpp"
#include "net/sockaddr.hpp"

namespace corvane::net {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "corvane_net::seed";
constexpr auto kShortestBudget = std::chrono::milliseconds(250);
constexpr auto kLongestBudget = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(250);
constexpr auto kLongestPause = std::chrono::seconds(5);
constexpr Duration kRejoinBudget{5, 0};

// One host-name lookup, run on a thread of its own: the resolver blocks,
// and lookups must run side by side.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    std::vector<SocketAddress> addrs;
    std::string error;
    Notify wake;
};

std::shared_ptr<Lookup> start_lookup(std::string host, std::uint16_t port) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host = std::move(host), port] {
        pthread_setname_np(pthread_self(), "corvane-io");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        std::vector<SocketAddress> addrs;
        std::string error;
        if (rc != 0) {
            error = ::gai_strerror(rc);
        } else {
            for (const addrinfo* a = found; a; a = a->ai_next) {
                if (auto addr = from_sockaddr(a->ai_addr, a->ai_addrlen)) {
                    addr->port = port;
                    addrs.push_back(*addr);
                }
            }
            ::freeaddrinfo(found);
        }
        {
            std::lock_guard lock(lookup->mutex);
            lookup->done = true;
            lookup->addrs = std::move(addrs);
            lookup->error = std::move(error);
        }
        lookup->wake.notify_one();
    }).detach();
    return lookup;
}

Instant deadline_after(Duration d) { return saturating_deadline(Clock::now(), d.as_nanos()); }

Duration to_duration(Clock::duration d) {
    return Duration::from_nanos(static_cast<std::uint64_t>(
        std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())));
}

}  // namespace

std::string seed_text(const Seed& seed) {
    if (const auto* host = std::get_if<HostSeed>(&seed)) return host->host + ":" + std::to_string(host->port);
    return std::get<SocketAddress>(seed).to_string();
}

std::string duration_text(Duration d) {
    if (d.secs == 0 && d.nanos % 1'000'000 == 0) return std::to_string(d.nanos / 1'000'000) + "ms";
    std::string text = std::to_string(d.secs);
    if (d.nanos != 0) {
        std::string frac = std::to_string(1'000'000'000 + std::uint64_t{d.nanos}).substr(1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + "s";
}

asio::awaitable<ResolvedSeeds> resolve_seeds(const std::vector<Seed>& seeds, Duration budget, bool background) {
    const auto ex = co_await asio::this_coro::executor;
    const Instant deadline = deadline_after(budget);
    std::vector<std::shared_ptr<Lookup>> lookups(seeds.size());
    bool any_host = false;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (const auto* host = std::get_if<HostSeed>(&seeds[i])) {
            lookups[i] = start_lookup(host->host, host->port);
            any_host = true;
        }
    }

    ResolvedSeeds resolved;
    std::vector<std::vector<SocketAddress>> slots(seeds.size());
    asio::steady_timer timer(ex, deadline);
    std::error_code ignored;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (!lookups[i]) continue;
        Lookup& lookup = *lookups[i];
        bool done;
        {
            std::lock_guard lock(lookup.mutex);
            done = lookup.done;
        }
        if (!done && Clock::now() < deadline)
            co_await (lookup.wake.async_wait(asio::use_awaitable) ||
                      timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        std::string error;
        {
            std::lock_guard lock(lookup.mutex);
            if (!lookup.done)
                error = "lookup timed out";
            else if (!lookup.error.empty())
                error = lookup.error;
            else if (lookup.addrs.empty())
                error = "no address";
            else
                slots[i] = lookup.addrs;
        }
        if (!error.empty()) {
            ++resolved.failed;
            if (background)
                log::emit(log::Level::Debug, kTarget, "seed did not resolve; trying again at the next rejoin",
                          {{"seed", seed_text(seeds[i])}, {"error", error}});
            else
                log::emit(log::Level::Warn, kTarget, "seed did not resolve",
                          {{"seed", seed_text(seeds[i])}, {"error", error}});
        }
    }

    const auto add = [&](const SocketAddress& a) {
        if (std::find(resolved.addrs.begin(), resolved.addrs.end(), a) == resolved.addrs.end())
            resolved.addrs.push_back(a);
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (const auto* a = std::get_if<SocketAddress>(&seeds[i])) add(*a);
        for (const auto& a : slots[i]) add(a);
    }
    if (!resolved.addrs.empty() && any_host) {
        std::string list = "[";
        for (std::size_t i = 0; i < resolved.addrs.size(); ++i) list += (i ? ", " : "") + resolved.addrs[i].to_string();
        log::emit(log::Level::Debug, kTarget, "resolved seeds", {{"addrs", list + "]"}});
    }
    co_return resolved;
}

asio::awaitable<void> rejoin_task(std::vector<Seed> seeds,
                                  std::shared_ptr<Channel<std::vector<SocketAddress>>> seeds_tx) {
    auto resolved = co_await resolve_seeds(seeds, kRejoinBudget, true);
    // If the actor is gone the list is dropped.
    (void)seeds_tx->try_send(resolved.addrs);
}

asio::awaitable<Result<std::uint64_t, NodeError>> NodeHandle::join(std::vector<Seed> seeds) {
    const auto ex = co_await asio::this_coro::executor;
    const Instant deadline = deadline_after(resolve_timeout_);
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    std::vector<SocketAddress> addrs;
    for (;;) {
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto budget = std::clamp<Clock::duration>(left, kShortestBudget, kLongestBudget);
        auto resolved = co_await resolve_seeds(seeds, to_duration(budget), false);
        if (!resolved.addrs.empty() || resolved.failed == 0) {
            addrs = std::move(resolved.addrs);
            break;
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) co_return err(NodeError(NodeErrorKind::Unresolved));
        const auto wait = std::min<Clock::duration>(pause, remaining);
        log::emit(log::Level::Info, kTarget, "no seed resolved; looking up again",
                  {{"retry_in", duration_text(to_duration(wait))}});
        asio::steady_timer timer(ex, wait);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
    seeds.clear();
    auto answer =
        co_await request<Result<std::uint64_t, NodeError>>([&](OneshotSender<Result<std::uint64_t, NodeError>> tx) {
            return Command(command::Join{std::move(addrs), std::move(tx)});
        });
    if (!answer) co_return err(NodeError(NodeErrorKind::Closed));
    co_return std::move(*answer);
}

}  // namespace corvane::net
