// Seeds, socket addresses, durations, quoting and metadata as the Python
// layer reads them.
#include "py/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/meta_tags.hpp"

namespace corvane::py {
namespace {

using net::HostSeed;

TEST(ParseSeed, AddressesAndHostNames) {
    // addr holds only when the text parses as a literal IP socket address, not as a host seed.
    // Surrounding spaces and tabs are trimmed first.
    const auto addr = [](std::string_view t) {
        auto p = parse_seed(t);
        return p.seed && std::holds_alternative<proto::SocketAddress>(*p.seed);
    };
    EXPECT_TRUE(addr("10.0.0.1:7946"));
    EXPECT_TRUE(addr("[::1]:7946"));
    EXPECT_TRUE(addr("  10.0.0.1:7946\t"));

    // For host seeds, a trailing dot is dropped, the port may have a plus sign or leading zeros,
    // underscores and mixed case are kept as written, and a 63-character label is accepted.
    const std::pair<std::string, HostSeed> hosts[] = {
        {"db.example:7946", {"db.example", 7946}},
        {"db.example.:7946", {"db.example", 7946}},
        {"localhost:+80", {"localhost", 80}},
        {" localhost:007 ", {"localhost", 7}},
        {"under_score.example:1", {"under_score.example", 1}},
        {"Mixed.Case:1", {"Mixed.Case", 1}},
        {std::string(63, 'a') + ":1", {std::string(63, 'a'), 1}},
    };
    for (const auto& [text, seed] : hosts) {
        auto p = parse_seed(text);
        ASSERT_TRUE(p.seed) << text;
        ASSERT_TRUE(std::holds_alternative<HostSeed>(*p.seed)) << text;
        EXPECT_EQ(std::get<HostSeed>(*p.seed), seed);
    }
}

TEST(ParseSeed, RefusedTexts) {
    // long_host is built from 9-letter labels and cut to 254 characters. Here it ends in "abcd",
    // so the if does not change it, and only its total length can be why it is refused.
    std::string long_host;
    while (long_host.size() < 254) long_host += "abcdefghi.";
    long_host.resize(254);
    if (long_host.back() == '.') long_host.back() = 'x';
    // Among the refused texts: no port, an empty port, a port above 65535, an empty host, a bare
    // IPv6 address without brackets, hyphens at the edges of a label, empty labels, spaces, a port
    // with a sign alone, a 64-character label, and a port with trailing letters.
    const std::string cases[] = {
        "db.example",
        "db.example:",
        "db.example:65536",
        "db.example:-1",
        ":7946",
        "::1:7946",
        "-db.example:7946",
        "a..b:7946",
        "a b:1",
        "db.example:+",
        "db.example:-",
        "a-.b:1",
        long_host + ":1",
        std::string(64, 'a') + ":1",
        "db.example:1x",
        "",
    };
    for (const auto& text : cases) {
        auto p = parse_seed(text);
        EXPECT_FALSE(p.seed) << text;
    }
    // trimmed holds the text without its surrounding spaces, even when the seed is refused.
    EXPECT_EQ(parse_seed("  bad  ").trimmed, "bad");
}

// parse_socket_addr_text accepts only a literal IP address with a port, after trimming. to_string
// prints IPv6 addresses in brackets.
TEST(ParseSocketAddr, StandardFormOnly) {
    EXPECT_FALSE(parse_socket_addr_text("db.example:7946"));
    EXPECT_FALSE(parse_socket_addr_text("1.2.3.4"));
    auto a = parse_socket_addr_text("  1.2.3.4:80 ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), "1.2.3.4:80");
    auto b = parse_socket_addr_text("[::1]:7946");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->to_string(), "[::1]:7946");
}

TEST(Messages, SeedAndMetaTexts) {
    EXPECT_EQ(seed_error_message("bad"), "seed \"bad\" is not \"host:port\" with an IP address or a DNS name");
    EXPECT_EQ(meta_value_error_message("a"), "meta value for \"a\" must be a str or None");
    EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
    EXPECT_EQ(quoted("é'"), "\"é'\"");
}

TEST(Seconds, RoundingAndRange) {
    // ns adds up secs and nanos into total nanoseconds, so each check reads as one number. A
    // refused value stays nullopt.
    const auto ns = [](double v) -> std::optional<std::uint64_t> {
        auto d = seconds_from_double(v);
        if (!d) return std::nullopt;
        return d->secs * 1'000'000'000ull + d->nanos;
    };
    EXPECT_EQ(ns(0.25), 250'000'000u);
    EXPECT_EQ(ns(0.1), 100'000'000u);
    EXPECT_EQ(ns(1.0), 1'000'000'000u);
    EXPECT_EQ(ns(-0.0), 0u);
    EXPECT_EQ(ns(0.0), 0u);
    // Values round to the nearest nanosecond: 0.4 ns gives 0, and 0.6 ns gives 1.
    EXPECT_EQ(ns(4e-10), 0u);  // below half a nanosecond
    EXPECT_EQ(ns(6e-10), 1u);
    // 0.9999999999 s is 999,999,999.9 ns. That rounds to 1,000,000,000, which becomes 1 second and
    // 0 nanos.
    EXPECT_EQ(ns(0.9999999999), 1'000'000'000u);  // carries into the seconds
    // The smallest positive double rounds down to 0 and is accepted, not refused.
    EXPECT_EQ(ns(std::ldexp(1.0, -1074)), 0u);
    // Negative values are refused, even tiny ones, as are infinity, NaN and 2^64 seconds, while
    // 2^63 seconds is accepted exactly.
    EXPECT_FALSE(seconds_from_double(-1.0));
    EXPECT_FALSE(seconds_from_double(-1e-300));
    EXPECT_FALSE(seconds_from_double(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(seconds_from_double(std::nan("")));
    EXPECT_FALSE(seconds_from_double(std::ldexp(1.0, 64)));
    auto big = seconds_from_double(std::ldexp(1.0, 63));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->secs, 1ull << 63);
    EXPECT_EQ(big->nanos, 0u);
    auto third = seconds_from_double(1.0 / 3.0);
    ASSERT_TRUE(third);
    // One third of a second is 333,333,333.33 ns, which rounds down to 333,333,333.
    EXPECT_EQ(third->nanos, 333'333'333u);
}

TEST(Seconds, TiesGoToEven) {
    // 1/1024 s is exactly 976562.5 ns, and 3/1024 s exactly 2929687.5 ns.
    auto d = seconds_from_double(1.0 / 1024.0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nanos, 976'562u);               // .5 rounds to the even neighbour
    auto e = seconds_from_double(3.0 / 1024.0);  // 2929687.5 ns
    ASSERT_TRUE(e);
    EXPECT_EQ(e->nanos, 2'929'688u);
}

TEST(MetaPairs, EncodedOrderAndMalformedBytes) {
    proto::Bytes encoded;
    proto::encode_meta_pair(encoded, "zone", "a");
    proto::encode_meta_pair(encoded, "rack", "");
    // meta_pairs returns the pairs in the order they were encoded, and an empty value is kept as a
    // pair.
    const auto pairs = meta_pairs(encoded);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"zone", "a"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"rack", ""}));
    EXPECT_TRUE(meta_pairs({}).empty());
    const std::uint8_t bad[] = {5, 'a'};
    // Input with no bytes gives no pairs, and bytes that don't decode also give an empty list.
    EXPECT_TRUE(meta_pairs(bad).empty());
}

}  // namespace
}  // namespace corvane::py
