/*
 * Turns configured seeds into socket addresses, both for a join and for the background rejoin.
 * resolve_seeds starts one detached lookup thread per host seed, and each thread stores its answer
 * on a shared LookupBoard and signals it. The coroutine takes finished indices under the board's
 * mutex and waits on either that signal or a deadline timer. It then merges address seeds and
 * lookup results in seed order, dropping duplicates. NodeHandle::join repeats such passes, with
 * growing pauses, until an address resolves, no lookup fails or resolve_timeout runs out, and then
 * hands the addresses to the actor as a Join command.
 */
#include "net/seed.hpp"

#include <netdb.h>
#include <pthread.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/clock.hpp"
#include "net/node_internals.hpp"
#include "net/log.hpp"
#include "net/seed_lookup.hpp"
#include "net/sockaddr.hpp"

namespace corvane::net {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "corvane_net::seed";
// Each join pass gets what is left of resolve_timeout, clamped to this range: with 12s left a pass
// gets 5s, and with 100ms left it still gets 250ms.
constexpr auto kShortestBudget = std::chrono::milliseconds(250);
constexpr auto kLongestBudget = std::chrono::seconds(5);
// The pause between join passes doubles from here up to the cap: 250ms, 500ms, 1s, 2s, 4s, then 5s
// for every later pause.
constexpr auto kFirstPause = std::chrono::milliseconds(250);
constexpr auto kLongestPause = std::chrono::seconds(5);
constexpr Duration kRejoinBudget{5, 0};

// Read once as each lookup starts, so a swap affects only lookups started afterwards.
std::atomic<HostResolver> host_resolver{&resolve_host};

// The lookups of one pass. Each runs on a thread of its own, since the
// resolver blocks and lookups must run side by side; each posts its seed's
// index when done, so answers are taken in the order they come, and a fast
// failure is reported without waiting for slower lookups. Shared with the
// threads, which may outlive the pass.
struct LookupBoard {
    // One slot per seed, so each lookup thread writes only its own index; slots of address seeds
    // stay empty.
    explicit LookupBoard(std::size_t seeds) : answers(seeds) {}
    std::mutex mutex;
    std::vector<HostAnswer> answers;
    // Indices in the order their lookups ended; the coroutine takes them all at once by swapping.
    std::vector<std::size_t> finished;
    Notify wake;
};

// False when no thread could be made for the lookup.
bool start_lookup(const std::shared_ptr<LookupBoard>& board, std::size_t index, std::string host, std::uint16_t port) {
    // Loaded here, before the thread starts, so this lookup uses the resolver in place at its
    // start.
    const HostResolver resolver = host_resolver.load();
    try {
        // The thread holds its own reference to the board and is detached, so an answer that
        // arrives after the pass has returned still writes into a live board and nothing joins the
        // thread.
        std::thread([board, index, host = std::move(host), port, resolver] {
            pthread_setname_np(pthread_self(), "corvane-io");
            HostAnswer answer = resolver(host, port);
            {
                std::lock_guard lock(board->mutex);
                // The answer is stored before its index is published, both under the lock, so the
                // coroutine never sees an index whose answer is not there yet.
                board->answers[index] = std::move(answer);
                board->finished.push_back(index);
            }
            board->wake.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

Instant deadline_after(Duration d) { return saturating_deadline(Clock::now(), d.as_nanos()); }

// Negative spans are clamped to zero before the unsigned conversion, so a deadline already passed
// by 3ms gives a zero Duration.
Duration to_duration(Clock::duration d) {
    return Duration::from_nanos(static_cast<std::uint64_t>(
        std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())));
}

}  // namespace

// Resolves without a service name and sets the port on each address afterwards; the SOCK_STREAM
// hint keeps getaddrinfo from listing each address once per socket type.
HostAnswer resolve_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    HostAnswer answer;
    // On failure nothing was allocated, so only the error text is returned.
    if (rc != 0) {
        answer.error = ::gai_strerror(rc);
        return answer;
    }
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // Entries that from_sockaddr cannot convert are skipped, and duplicates are kept here
        // because the merge in resolve_seeds drops them.
        if (auto addr = from_sockaddr(a->ai_addr, a->ai_addrlen)) {
            addr->port = port;
            answer.addrs.push_back(*addr);
        }
    }
    ::freeaddrinfo(found);
    return answer;
}

HostResolver swap_host_resolver(HostResolver resolver) { return host_resolver.exchange(resolver); }

std::string seed_text(const Seed& seed) {
    if (const auto* host = std::get_if<HostSeed>(&seed)) return host->host + ":" + std::to_string(host->port);
    return std::get<SocketAddress>(seed).to_string();
}

// {0, 250000000} gives "250ms" and {0, 0} gives "0ms"; anything else is printed as seconds with
// the trailing zeros of the fraction dropped.
std::string duration_text(Duration d) {
    if (d.secs == 0 && d.nanos % 1'000'000 == 0) return std::to_string(d.nanos / 1'000'000) + "ms";
    std::string text = std::to_string(d.secs);
    if (d.nanos != 0) {
        // For nanos below one second the sum has ten digits, so dropping the first leaves the
        // fraction zero-padded to nine: {1, 500000000} yields "500000000", which trims to "1.5s".
        std::string frac = std::to_string(1'000'000'000 + std::uint64_t{d.nanos}).substr(1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + "s";
}

asio::awaitable<ResolvedSeeds> resolve_seeds(const std::vector<Seed>& seeds, Duration budget, bool background) {
    const auto ex = co_await asio::this_coro::executor;
    const Instant deadline = deadline_after(budget);
    auto board = std::make_shared<LookupBoard>(seeds.size());
    ResolvedSeeds resolved;
    // Marks host seeds whose lookup started and has not been taken yet; anything still marked at
    // the end counts as timed out.
    std::vector<bool> waiting(seeds.size(), false);
    std::size_t pending = 0;
    bool any_host = false;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (const auto* host = std::get_if<HostSeed>(&seeds[i])) {
            any_host = true;
            // A lookup that cannot start gives no answer: it counts as
            // failed, like one that ended without a result.
            if (start_lookup(board, i, host->host, host->port)) {
                waiting[i] = true;
                ++pending;
            } else {
                ++resolved.failed;
            }
        }
    }

    // A background pass logs failures at Debug because the next rejoin looks the seed up again; a
    // join pass warns.
    const auto fail = [&](std::size_t i, const std::string& error) {
        ++resolved.failed;
        if (background)
            log::emit(log::Level::Debug, kTarget, "seed did not resolve; trying again at the next rejoin",
                      {{"seed", seed_text(seeds[i])}, {"error", error}});
        else
            log::emit(log::Level::Warn, kTarget, "seed did not resolve",
                      {{"seed", seed_text(seeds[i])}, {"error", error}});
    };
    // Results are kept per seed index, so the merge below follows seed order rather than the order
    // in which lookups finished.
    std::vector<std::vector<SocketAddress>> slots(seeds.size());
    // The timer expires at the absolute deadline and serves every wait of the pass.
    asio::steady_timer timer(ex, deadline);
    std::error_code ignored;
    std::vector<std::size_t> finished;
    while (pending > 0) {
        {
            std::lock_guard lock(board->mutex);
            finished.swap(board->finished);
        }
        for (const std::size_t i : finished) {
            waiting[i] = false;
            --pending;
            HostAnswer& answer = board->answers[i];
            if (!answer.error.empty())
                fail(i, answer.error);
            else if (answer.addrs.empty())
                fail(i, "no address");
            else
                slots[i] = std::move(answer.addrs);
        }
        finished.clear();
        // The check comes after draining, so answers already published when the deadline passes
        // still count.
        if (pending == 0 || Clock::now() >= deadline) break;
        // Resumes on whichever comes first, the next answer or the deadline; the timer's error is
        // ignored because the loop checks the clock itself.
        co_await (board->wake.async_wait(asio::use_awaitable) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    }
    // An answer that comes after the budget is ignored.
    for (std::size_t i = 0; i < seeds.size(); ++i)
        if (waiting[i]) fail(i, "lookup timed out");

    // A linear search keeps only the first occurrence: seeds [A, host resolving to {B, A}] give
    // [A, B].
    const auto add = [&](const SocketAddress& a) {
        if (std::find(resolved.addrs.begin(), resolved.addrs.end(), a) == resolved.addrs.end())
            resolved.addrs.push_back(a);
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (const auto* a = std::get_if<SocketAddress>(&seeds[i])) add(*a);
        for (const auto& a : slots[i]) add(a);
    }
    // Logged only when some host seed was looked up, so a list of plain addresses is not echoed.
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

// Keeps looking up until a pass yields an address or has no failures, for example when every seed
// is an address or the list is empty; an empty list still reaches the actor.
asio::awaitable<Result<std::uint64_t, NodeError>> NodeHandle::join(std::vector<Seed> seeds) {
    const auto ex = co_await asio::this_coro::executor;
    const Instant deadline = deadline_after(resolve_timeout_);
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    std::vector<SocketAddress> addrs;
    for (;;) {
        // Once the deadline has passed, left is zero and the clamp still gives a final pass of
        // 250ms.
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto budget = std::clamp<Clock::duration>(left, kShortestBudget, kLongestBudget);
        auto resolved = co_await resolve_seeds(seeds, to_duration(budget), false);
        if (!resolved.addrs.empty() || resolved.failed == 0) {
            addrs = std::move(resolved.addrs);
            break;
        }
        const auto remaining = deadline - Clock::now();
        // Checked only after a failed pass, so every join makes at least one lookup pass.
        if (remaining <= Clock::duration::zero()) co_return err(NodeError(NodeErrorKind::Unresolved));
        // With 300ms left and a 1s pause, the wait shortens to 300ms so it ends at the deadline.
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
    // An empty answer from the actor is reported as Closed.
    if (!answer) co_return err(NodeError(NodeErrorKind::Closed));
    co_return std::move(*answer);
}

}  // namespace corvane::net
