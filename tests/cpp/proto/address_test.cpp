/*
 * Checks how SocketAddress turns text into an address and back. It reads IPv4 text and bracketed
 * IPv6 text, which may carry a numeric scope after a percent sign. Every accepted form must print
 * back unchanged, and malformed text must give an empty optional. same_endpoint compares family,
 * address and port, while == also looks at the two values that same_endpoint ignores.
 */
#include "proto/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::proto {
namespace {

TEST(SocketAddressText, ParsesBothFamiliesAndScopes) {
    auto a = SocketAddress::parse("10.0.0.1:7946");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, SocketAddress::v4({10, 0, 0, 1}, 7946));

    auto b = SocketAddress::parse("[2001:db8::1]:80");
    ASSERT_TRUE(b.has_value());
    std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
    ip[15] = 1;
    EXPECT_EQ(*b, SocketAddress::v6(ip, 80));

    auto c = SocketAddress::parse("[fe80::1%3]:65535");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->scope_id, 3u);
    EXPECT_EQ(c->port, 65535);
}

TEST(SocketAddressText, TextRoundTrips) {
    // The round trip only holds because each sample is written the way to_string prints it;
    // "[2001:db8:0:1:1:1:1:1]:1" shows that a lone zero group stays written out rather than
    // compressed.
    for (const char* text : {"10.0.0.1:7946", "0.0.0.0:0", "255.255.255.255:65535", "[2001:db8::1]:80", "[::]:0",
                             "[::1]:7946", "[fe80::1%3]:1", "[2001:db8:0:1:1:1:1:1]:1"}) {
        auto parsed = SocketAddress::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->to_string(), text);
    }
}

TEST(SocketAddressText, RefusesMalformedText) {
    for (const char* text :
         {"", "10.0.0.1", "10.0.0.1:", "10.0.0.1:65536", "10.0.0.256:1", "10.0.0.1:-1", "10.0.0.1:+80", "10.0.0.1:80x",
          "[::1]", "::1:80", "[10.0.0.1]:80", "[fe80::1%x]:1", "host:80"}) {
        EXPECT_FALSE(SocketAddress::parse(text).has_value()) << text;
    }
}

TEST(SocketAddress, SameEndpointIgnoresFlowAndScope) {
    std::array<std::uint8_t, 16> ip{0xfe, 0x80};
    const auto a = SocketAddress::v6(ip, 1, 0, 0);
    // a and b differ only in the last two arguments, so == sees them as different while
    // same_endpoint does not.
    const auto b = SocketAddress::v6(ip, 1, 9, 4);
    EXPECT_TRUE(a.same_endpoint(b));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.same_endpoint(SocketAddress::v6(ip, 2)));
    // An IPv4 address never equals the IPv6 address with the same leading bytes.
    EXPECT_FALSE(SocketAddress::v4({0xfe, 0x80, 0, 0}, 1).same_endpoint(a));
}

}  // namespace
}  // namespace corvane::proto
