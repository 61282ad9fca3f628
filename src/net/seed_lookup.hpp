// How one host seed's name becomes addresses. Lookups run on threads of
// their own, and a test can put its own resolver in place to stage slow or
// failing lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/settings.hpp"

namespace corvane::net {

// The addresses, each with the seed's port, or the resolver's error text.
struct HostAnswer {
    std::vector<SocketAddress> addrs;
    std::string error;
};

using HostResolver = HostAnswer (*)(const std::string& host, std::uint16_t port);

// The platform's host-name resolution; blocks.
HostAnswer resolve_host(const std::string& host, std::uint16_t port);

// Puts `resolver` in place for the lookups that start from now on and
// returns the one it replaces.
HostResolver swap_host_resolver(HostResolver resolver);

}  // namespace corvane::net
