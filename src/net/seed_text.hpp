#pragma once

#include <optional>
#include <string_view>

#include "net/settings.hpp"

namespace corvane::net {

// A socket address written "a.b.c.d:port" or "[v6]:port", with Unicode
// white space around it ignored. Host names are refused.
std::optional<SocketAddress> parse_socket_addr(std::string_view text);

// A seed: a socket address as above, else "host:port" with a DNS name
// (labels of letters, digits, "-" and "_"; one trailing dot dropped).
std::optional<Seed> parse_seed(std::string_view text);

}  // namespace corvane::net
