// The node's operating-system services: the two sockets and exactly the
// options they get, the advertised address when none is configured, the
// default node name, and the two clocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/clock.hpp"
#include "net/sockaddr.hpp"
#include "net/sockets.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using proto::SocketAddress;
using testing::ScopedEnv;

// Port 0 makes each bind below ask the system for a free port, so tests never clash on a fixed
// one; the address part also serves as the expected IP when checking where a socket landed.
const SocketAddress kLoopback4 = SocketAddress::v4({127, 0, 0, 1}, 0);
// The sixteen bytes are ::1 with port 0, which is also exactly what the no-route test expects IPv6
// discovery to fall back to.
const SocketAddress kLoopback6 = SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);

// Reads one integer socket option; the value starts at -1, so a failed getsockopt returns -1 and
// records a non-fatal failure instead of leaving the caller with garbage.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// Counts this process's open descriptors by listing /proc/self/fd; any descriptor the listing
// itself uses appears in every count alike, so only differences between two counts are meaningful.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Tests for usable IPv6 by binding a UDP socket to ::1 with port 0; a failed socket or bind
// returns false, and UniqueFd closes the probe on every return path.
bool ipv6_available() {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (!fd) return false;
    // Only the family, the loopback address and the length are set; bind reads exactly length
    // bytes of the storage.
    const RawSockaddr raw = [] {
        RawSockaddr r;
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&r.storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        r.length = sizeof(sockaddr_in6);
        return r;
    }();
    return ::bind(fd.get(), raw.get(), raw.length) == 0;
}

// ------------------------------------------------------------- sockets

void expect_node_socket_flags(int fd) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the socket would leak into child processes";
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket must not block the actor";
    // Address reuse must stay off: the bind-failure test relies on a second bind to a taken port
    // failing with EADDRINUSE.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0) << "no address reuse";
}

TEST(Sockets, UdpSocketIsBoundNonBlockingCloseOnExecWithAnEnlargedBuffer) {
    auto fd = open_udp_socket(kLoopback4);
    ASSERT_TRUE(fd) << std::strerror(fd.error().err);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    expect_node_socket_flags(fd->get());

    // Linux caps the request at rmem_max and reports twice what it keeps.
    std::uint64_t cap = 4 * 1024 * 1024;
    // If rmem_max cannot be read the cap stays at 4 MiB; with rmem_max = 212992 the cap becomes
    // 212992, and the socket must report at least that.
    if (std::ifstream in("/proc/sys/net/core/rmem_max"); in) {
        std::uint64_t rmem_max = 0;
        if (in >> rmem_max) cap = std::min(cap, rmem_max);
    }
    // An untouched socket gives the system default, so the check never demands less than an
    // ordinary socket already gets.
    UniqueFd plain(::socket(AF_INET, SOCK_DGRAM, 0));
    const int plain_size = int_option(plain.get(), SOL_SOCKET, SO_RCVBUF);
    const int size = int_option(fd->get(), SOL_SOCKET, SO_RCVBUF);
    EXPECT_GE(static_cast<std::uint64_t>(size), std::max<std::uint64_t>(cap, plain_size));

    auto local = local_address(fd->get());
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_v4());
    EXPECT_EQ(local->ip, kLoopback4.ip);
    EXPECT_NE(local->port, 0) << "port 0 asks for a free port";
}

TEST(Sockets, TcpListenerIsListeningNonBlockingCloseOnExecWithoutReuse) {
    auto fd = open_tcp_listener(kLoopback4);
    ASSERT_TRUE(fd) << std::strerror(fd.error().err);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    // SO_ACCEPTCONN reads 1 only after listen(), so this shows the listener was put into listening
    // state, not merely bound.
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    expect_node_socket_flags(fd->get());
    auto local = local_address(fd->get());
    ASSERT_TRUE(local);
    EXPECT_NE(local->port, 0);
}

// Linux marks a socket bound to one IPv6 address as IPv6-only by itself;
// only a socket bound to [::] shows whether the node touched the switch.
TEST(Sockets, Ipv6SocketsKeepTheSystemsDualStackSetting) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 here";
    UniqueFd plain(::socket(AF_INET6, SOCK_DGRAM, 0));
    // The default is read from a fresh socket, so the test passes whichever dual-stack setting the
    // machine has.
    const int system_default = int_option(plain.get(), IPPROTO_IPV6, IPV6_V6ONLY);
    // An empty address with port 0 is [::], the only case where the IPv6-only switch is not forced
    // on by the system.
    const auto any6 = SocketAddress::v6({}, 0);
    auto udp = open_udp_socket(any6);
    auto tcp = open_tcp_listener(any6);
    ASSERT_TRUE(udp);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(int_option(udp->get(), IPPROTO_IPV6, IPV6_V6ONLY), system_default);
    EXPECT_EQ(int_option(tcp->get(), IPPROTO_IPV6, IPV6_V6ONLY), system_default);
    expect_node_socket_flags(udp->get());
    expect_node_socket_flags(tcp->get());

    auto loopback = open_tcp_listener(kLoopback6);
    ASSERT_TRUE(loopback);
    auto local = local_address(loopback->get());
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->is_v4());
    EXPECT_EQ(local->ip, kLoopback6.ip);
    EXPECT_NE(local->port, 0);
}

// Without address reuse a second socket on a taken port must fail, and a
// failed open leaves no descriptor behind.
TEST(Sockets, BindFailuresReturnTheSystemErrorAndCloseTheSocket) {
    auto udp = open_udp_socket(kLoopback4);
    auto tcp = open_tcp_listener(kLoopback4);
    ASSERT_TRUE(udp);
    ASSERT_TRUE(tcp);
    const auto udp_addr = *local_address(udp->get());
    const auto tcp_addr = *local_address(tcp->get());
    const auto not_ours = SocketAddress::v4({192, 0, 2, 7}, 0);

    // Counted after the two good sockets are open, so the count only moves if one of the three
    // failing opens leaks its descriptor.
    const std::size_t before = open_fds();
    auto udp_again = open_udp_socket(udp_addr);
    ASSERT_FALSE(udp_again);
    EXPECT_EQ(udp_again.error().err, EADDRINUSE);
    auto tcp_again = open_tcp_listener(tcp_addr);
    ASSERT_FALSE(tcp_again);
    EXPECT_EQ(tcp_again.error().err, EADDRINUSE);
    auto foreign = open_udp_socket(not_ours);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().err, EADDRNOTAVAIL);
    EXPECT_EQ(open_fds(), before);
}

TEST(Sockets, LocalAddressOfABadDescriptorFails) {
    // Descriptor -1 is never valid, so the system error EBADF must come back through the result.
    auto r = local_address(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err, EBADF);
}

// ------------------------------------------------- advertised address

TEST(DiscoverLocalAddr, ASpecificAddressComesBackUnchanged) {
    // The IPv6 case carries flow info 5 and scope 3, so equality shows those fields are kept as
    // well as address and port.
    const SocketAddress cases[] = {
        SocketAddress::v4({192, 0, 2, 7}, 7946),
        SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7946, 5, 3),
    };
    for (const auto& bound : cases) {
        const std::size_t before = open_fds();
        EXPECT_EQ(discover_local_addr(bound), bound);
        EXPECT_EQ(open_fds(), before);
    }
}

TEST(DiscoverLocalAddr, TheUnspecifiedAddressBecomesARoutableOneWithTheBoundPort) {
    const auto v4 = discover_local_addr(SocketAddress::v4({0, 0, 0, 0}, 7946));
    EXPECT_TRUE(v4.is_v4());
    EXPECT_EQ(v4.port, 7946);
    EXPECT_NE(std::vector<std::uint8_t>(v4.ip.begin(), v4.ip.begin() + 4), std::vector<std::uint8_t>(4, 0));

    // Here the flow info and scope 7 are expected to come back as 0 and the port 0 to be kept.
    const auto v6 = discover_local_addr(SocketAddress::v6({}, 0, 7, 7));
    EXPECT_FALSE(v6.is_v4());
    EXPECT_EQ(v6.port, 0);
    EXPECT_EQ(v6.flow_info, 0u);
    EXPECT_EQ(v6.scope_id, 0u);
    EXPECT_NE(v6.ip, (std::array<std::uint8_t, 16>{}));
}

TEST(DiscoverLocalAddr, ClosesItsProbeSocket) {
    const std::size_t before = open_fds();
    // Forty discoveries in both families; a probe socket left open by any of them would raise the
    // count.
    for (int i = 0; i < 20; ++i) {
        (void)discover_local_addr(SocketAddress::v4({0, 0, 0, 0}, 1));
        (void)discover_local_addr(SocketAddress::v6({}, 1));
    }
    EXPECT_EQ(open_fds(), before);
}

// In a network namespace of its own a process has no route at all: the
// discovery falls back to loopback with the bound port.
TEST(DiscoverLocalAddr, WithoutAnyRouteFallsBackToLoopback) {
    // Codes other than 0, which a sanitizer may replace with its own.
    constexpr int kRight = 10, kWrong = 11, kNoNamespace = 12;
    // The namespace change happens only in the child, so the test process keeps its routes; the
    // child reports through _exit codes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Creating a network namespace needs privilege; the distinct code lets the parent skip
        // instead of fail.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
        const auto v4 = discover_local_addr(SocketAddress::v4({0, 0, 0, 0}, 7946));
        const auto v6 = discover_local_addr(SocketAddress::v6({}, 0));
        // The bound ports carry over: 7946 for IPv4, and 0 for IPv6, which is why kLoopback6
        // matches.
        const bool ok = v4 == SocketAddress::v4({127, 0, 0, 1}, 7946) && v6 == kLoopback6;
        ::_exit(ok ? kRight : kWrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), kRight) << "expected 127.0.0.1:7946 and [::1]:0 without a route";
}

// --------------------------------------------------------- node name

bool is_suffix(std::string_view s) {
    // A suffix is exactly six lowercase hex digits, e.g. "0a1b2c"; uppercase or any other length
    // fails.
    return s.size() == 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The host part of a default name, after checking the "-" and the suffix.
std::string host_part(const std::string& name) {
    // The bounds follow from the format: at least one host byte plus "-" plus six makes 8, and a
    // 57-byte host gives 64.
    EXPECT_GE(name.size(), 8u);
    EXPECT_LE(name.size(), 64u);
    // Stops short names before the indexing below would read out of range.
    if (name.size() < 8) return {};
    EXPECT_EQ(name[name.size() - 7], '-') << name;
    EXPECT_TRUE(is_suffix(std::string_view(name).substr(name.size() - 6))) << name;
    return name.substr(0, name.size() - 7);
}

TEST(DefaultNodeName, HostPartFromTheEnvironment) {
    const std::string a56(56, 'a'), a55(55, 'a');
    struct Case {
        const char* what;
        const char* hostname;  // nullptr: unset
        const char* computername;
        std::string host;
    };
    const std::string sixty(60, 'h');
    // With the 57-byte cut: split_two is 58 bytes and é straddles bytes 57 and 58, so all of é
    // goes; whole_two keeps é whole at 56 and 57; split_three drops all of € at 56 to 58.
    const std::string split_two = a56 + "\xC3\xA9";              // é on bytes 57 and 58
    const std::string whole_two = a55 + "\xC3\xA9" + "zz";       // é on bytes 56 and 57
    const std::string split_three = a55 + "\xE2\x82\xAC" + "b";  // € on bytes 56 to 58
    // "corvane" is the fallback when HOSTNAME is set but blank; COMPUTERNAME is read only while
    // HOSTNAME is unset or not UTF-8.
    const Case cases[] = {
        {"blanks around", "  web-1 \n", nullptr, "web-1"},
        {"unicode white space around",
         "\xE3\x80\x80"
         "box\xC2\xA0\xE2\x80\x83",
         nullptr, "box"},
        {"blank HOSTNAME hides COMPUTERNAME", "   ", "other", "corvane"},
        {"empty HOSTNAME hides COMPUTERNAME", "", "other", "corvane"},
        {"COMPUTERNAME when HOSTNAME is unset", nullptr, " win-box ", "win-box"},
        {"HOSTNAME that is not UTF-8 counts as absent", "\xFF\xFE", "fallback", "fallback"},
        {"non-ASCII name kept whole",
         "stra\xC3\x9F"
         "e",
         nullptr,
         "stra\xC3\x9F"
         "e"},
        {"60 letters cut to 57", sixty.c_str(), nullptr, std::string(57, 'h')},
        {"two-byte character across the cut", split_two.c_str(), nullptr, a56},
        {"two-byte character ending at the cut", whole_two.c_str(), nullptr, a55 + "\xC3\xA9"},
        {"three-byte character across the cut", split_three.c_str(), nullptr, a55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing nullptr unsets the variable; both guards restore the previous values when each
        // iteration ends.
        ScopedEnv hostname("HOSTNAME", c.hostname);
        ScopedEnv computername("COMPUTERNAME", c.computername);
        const std::string name = default_node_name();
        EXPECT_EQ(host_part(name), c.host) << name;
    }
}

TEST(DefaultNodeName, WithoutVariablesReadsEtcHostname) {
    ScopedEnv hostname("HOSTNAME", nullptr);
    ScopedEnv computername("COMPUTERNAME", nullptr);
    std::string expected = "corvane";
    // The expectation mirrors the rule: ASCII blanks trimmed, at most 57 bytes kept, and "corvane"
    // when the file is missing or only blanks.
    if (std::ifstream in("/etc/hostname", std::ios::binary); in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const auto last = text.find_last_not_of(" \t\r\n");
            expected = text.substr(first, last - first + 1).substr(0, 57);
        }
    }
    EXPECT_EQ(host_part(default_node_name()), expected);
}

TEST(DefaultNodeName, SuffixIsDrawnAfresh) {
    // With host "n" every name is "n-" plus six digits, so substr(2) below is exactly the suffix.
    ScopedEnv hostname("HOSTNAME", "n");
    std::set<std::string> suffixes;
    for (int i = 0; i < 32; ++i) {
        const std::string name = default_node_name();
        ASSERT_EQ(host_part(name), "n");
        suffixes.insert(name.substr(2));
    }
    // One distinct value among 32 draws means a fixed suffix; a random one makes that practically
    // impossible.
    EXPECT_GT(suffixes.size(), 1u) << "32 names with the same suffix: the random source is not used";
}

// ----------------------------------------------------------------- clocks

TEST(Clock, WallClockIsMillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    // Taking system_clock before and after brackets the reading, so any offset or wrong unit lands
    // outside the window.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto ms = wall_clock_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(ms, static_cast<std::uint64_t>(after));
    EXPECT_GE(ms, 1u);
}

TEST(Clock, ElapsedIsMonotonicAndNeverNegative) {
    using namespace std::chrono;
    const Instant start = steady_clock::now();
    const auto first = elapsed_ns(start);
    const auto second = elapsed_ns(start);
    EXPECT_LE(first, second);
    // A start in the future yields 0 rather than wrapping to a huge unsigned value.
    EXPECT_EQ(elapsed_ns(start + hours(1)), 0u) << "a start in the future gives 0";
    EXPECT_GE(elapsed_ns(start - seconds(2)), 2'000'000'000u);
}

TEST(Clock, DeadlinesSaturateAtTheEndOfTheClock) {
    using namespace std::chrono;
    const Instant now = steady_clock::now();
    EXPECT_EQ(saturating_deadline(now, 5), now + nanoseconds(5));
    EXPECT_EQ(saturating_deadline(now, 0), now);
    // Adding UINT64_MAX nanoseconds would overflow the clock, so the result pins at
    // Instant::max().
    EXPECT_EQ(saturating_deadline(now, UINT64_MAX), Instant::max());
    EXPECT_EQ(saturating_deadline(Instant::max() - nanoseconds(10), 11), Instant::max());
    // Max minus 10 plus 9 still fits, giving max minus 1; plus 11 on the previous line overflows
    // and pins at max.
    EXPECT_EQ(saturating_deadline(Instant::max() - nanoseconds(10), 9), Instant::max() - nanoseconds(1));
}

}  // namespace
}  // namespace corvane::net
