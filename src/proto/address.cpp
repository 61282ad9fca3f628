/*
 * Builds socket addresses from raw octets, parses them from text and prints them back. Parsing
 * splits the port off at the last colon, then sends a bracketed host to the IPv6 parser and
 * anything else to the IPv4 parser. Printing writes the same two forms.
 */
#include "address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace corvane::proto {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
    SocketAddress a;
    a.family = Family::V4;
    std::memcpy(a.ip.data(), octets.data(), 4);
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port, std::uint32_t flow_info,
                                std::uint32_t scope_id) noexcept {
    SocketAddress a;
    a.family = Family::V6;
    a.ip = octets;
    a.port = port;
    a.flow_info = flow_info;
    a.scope_id = scope_id;
    return a;
}

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be digits within range, so both "80x" and "70000" fail for a 16-bit
    // port.
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last colon is used so that the colons inside an IPv6 host stay in it: "[::1]:80" splits
    // into "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    if (!parse_number(text.substr(colon + 1), port)) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // The address parsers read C strings: a NUL inside would end the text
    // early and let trailing junk through.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            // Only a numeric scope is accepted: "%2" gives scope id 2, and an interface name
            // fails.
            if (!parse_number(host.substr(pct + 1), scope)) return std::nullopt;
            host = host.substr(0, pct);
        }
        std::string h(host);
        std::array<std::uint8_t, 16> octets{};
        if (inet_pton(AF_INET6, h.c_str(), octets.data()) != 1) return std::nullopt;
        return v6(octets, port, 0, scope);
    }
    // An unbracketed host goes only to the IPv4 parser, so "::1:80" is rejected.
    std::string h(host);
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, h.c_str(), octets.data()) != 1) return std::nullopt;
    return v4(octets, port);
}

std::string SocketAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string out;
    // Appending piece by piece: GCC 12 at -O3 misreads `"lit" + std::string`
    // as an overlapping copy and fails the build under -Werror=restrict.
    if (is_v4()) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        out.append(buf);
    } else {
        inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
        out.append("[").append(buf);
        // A zero scope id is not printed. For example, ::1 with scope 2 and port 80 prints
        // "[::1%2]:80", which parse reads back; flow info is never printed.
        if (scope_id != 0) out.append("%").append(std::to_string(scope_id));
        out.append("]");
    }
    out.append(":").append(std::to_string(port));
    return out;
}

bool SocketAddress::same_endpoint(const SocketAddress& other) const noexcept {
    return family == other.family && ip == other.ip && port == other.port;
}

}  // namespace corvane::proto
