#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "net/channel.hpp"
#include "net/settings.hpp"

namespace corvane::net {

struct ResolvedSeeds {
    std::vector<SocketAddress> addrs;  // in seed order, without duplicates
    std::uint64_t failed = 0;          // host seeds that gave no address
};

// Looks up every host seed at once, each within `budget`.
asio::awaitable<ResolvedSeeds> resolve_seeds(const std::vector<Seed>& seeds, Duration budget, bool background);

// The background rejoin's lookup: resolves and hands the addresses to the
// actor.
asio::awaitable<void> rejoin_task(std::vector<Seed> seeds,
                                  std::shared_ptr<Channel<std::vector<SocketAddress>>> seeds_tx);

// "host:port" for a host seed, the address text for an address seed.
std::string seed_text(const Seed& seed);
// 250ms, 1s, 1.5s.
std::string duration_text(Duration d);

}  // namespace corvane::net
