#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proto {

// An IPv4 or IPv6 socket address, free of any socket library so that the
// protocol layers can hold it.
struct SocketAddress {
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    Family family = Family::V4;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
    static SocketAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port, std::uint32_t flow_info = 0,
                            std::uint32_t scope_id = 0) noexcept;

    // "a.b.c.d:port" or "[v6]:port" (a "%scope" suffix inside the brackets
    // is accepted as a numeric scope id).
    static std::optional<SocketAddress> parse(std::string_view text);
    std::string to_string() const;

    bool is_v4() const noexcept { return family == Family::V4; }
    // Same family, IP and port: what survives a trip over the wire, which
    // carries neither the IPv6 flow label nor the scope id.
    bool same_endpoint(const SocketAddress& other) const noexcept;

    bool operator==(const SocketAddress&) const = default;
};

}  // namespace corvane::proto
