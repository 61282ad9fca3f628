/*
 * Parses seed text. Surrounding white space is trimmed, and the text is tried first as a socket
 * address, then split at its last colon into a DNS-style host name and a decimal port.
 */
#include "net/seed_text.hpp"

#include <cstdint>

#include "proto/white_space.hpp"

namespace corvane::net {

namespace {

// Limits of 253 bytes per name and 63 per label, checked after one trailing dot has been dropped.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_label_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_label(std::string_view label) noexcept {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    // A hyphen may not begin or end a label; an underscore is allowed anywhere.
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_label_char(c)) return false;
    return true;
}

bool is_host_name(std::string_view host) noexcept {
    if (host.empty() || host.size() > kMaxHostBytes) return false;
    // Splits at each dot in turn, so a leading dot or "a..b" gives an empty label and fails; "a.b"
    // checks "a", then "b", and then succeeds.
    while (true) {
        const auto dot = host.find('.');
        if (!is_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    // One leading plus is accepted, so "+80" gives 80, while "+" alone leaves nothing and fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Leading zeros keep the value small; anything past the limit is out.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_addr(std::string_view text) {
    return SocketAddress::parse(proto::trim_white_space(text));
}

std::optional<Seed> parse_seed(std::string_view text) {
    text = proto::trim_white_space(text);
    if (auto addr = SocketAddress::parse(text)) return Seed{*addr};
    // The last colon separates the port, so a host part that still contains a colon fails the
    // label check.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // "example.org.:80" yields the host "example.org".
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (!is_host_name(host)) return std::nullopt;
    return Seed{HostSeed{std::string(host), *port}};
}

}  // namespace corvane::net
