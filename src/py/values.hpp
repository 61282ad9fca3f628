#pragma once

// Conversions between the texts and numbers Python hands over and the
// node's own values that need no interpreter, so they can be checked
// directly.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "net/settings.hpp"
#include "proto/address.hpp"
#include "proto/bytes.hpp"

namespace corvane::py {

// A socket address in its standard text form ("1.2.3.4:80", "[::1]:80"),
// surrounding Unicode white space removed; host names are refused.
std::optional<proto::SocketAddress> parse_socket_addr_text(std::string_view text);

// A seed: a socket address, or a DNS host name with a port.
struct SeedParse {
    std::optional<net::Seed> seed;
    std::string trimmed;  // the text after trimming, for the caller's message
};
SeedParse parse_seed(std::string_view text);

// seed "<text>" is not "host:port" with an IP address or a DNS name
std::string seed_error_message(std::string_view trimmed);
// meta value for "<key>" must be a str or None
std::string meta_value_error_message(std::string_view key);
// The text in double quotes, with backslash escapes for quotes,
// backslashes and control characters. Call it as py::quoted: unqualified,
// a std::string argument finds std::quoted first wherever <iomanip> is in
// reach (through <chrono> on newer compilers).
std::string quoted(std::string_view text);

// Seconds as a duration: negative zero counts as zero; negative values,
// NaN, infinities and 2^64 seconds or more give none. The fraction is
// rounded to the nearest nanosecond, ties to even.
std::optional<core::Duration> seconds_from_double(double seconds) noexcept;

// The metadata pairs of encoded metadata in their encoded order; malformed
// bytes read as no metadata.
std::vector<std::pair<std::string, std::string>> meta_pairs(proto::ByteView encoded);

}  // namespace corvane::py
