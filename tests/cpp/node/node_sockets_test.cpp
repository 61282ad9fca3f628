// The node's own TCP sockets: an accept error pauses accepting and never
// stalls the node, and every socket it opens or accepts is closed on exec.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "cluster_support.hpp"
#include "net/fd.hpp"
#include "raw_peer.hpp"

namespace {

// The listener whose next accept fails with `injected_errno`; every other
// call goes to the system unchanged.
std::atomic<int> target_listener{-1};
std::atomic<int> injected_errno{0};

}  // namespace

// Stands in for the C library's accept4 in this test binary, so that errors
// the kernel gives only in rare races can be staged on one listener.
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* length, int flags) {
    if (fd == target_listener.load()) {
        if (const int e = injected_errno.exchange(0)) {
            errno = e;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_accept4, fd, addr, length, flags));
}

namespace corvane::node_testing {
namespace {

// The descriptors of this process that are TCP sockets, with their local
// and peer addresses (the peer is port 0 for a listener).
struct OpenSocket {
    int fd;
    SocketAddress local;
    SocketAddress peer;
    bool listening;
};

std::vector<OpenSocket> open_sockets() {
    std::vector<OpenSocket> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || fd == own) continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage local{};
        length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.ss_family != AF_INET)
            continue;
        int listening = 0;
        length = sizeof listening;
        (void)::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        out.push_back({static_cast<int>(fd), address_of(static_cast<int>(fd)),
                       listening ? SocketAddress{} : address_of(static_cast<int>(fd), true), listening != 0});
    }
    ::closedir(dir);
    return out;
}

bool closed_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int listener_of(const NodeHandle& node) {
    for (const auto& s : open_sockets())
        if (s.listening && s.local == node.local_addr()) return s.fd;
    return -1;
}

net::UniqueFd connect_to(const SocketAddress& to) {
    net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto raw = raw_of(to, length);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&raw), length), 0);
    return fd;
}

asio::awaitable<void> join_ignoring_outcome(std::shared_ptr<NodeHandle> node, std::vector<net::Seed> seeds) {
    (void)co_await node->join(std::move(seeds));
}

class AcceptErrorTest : public ClusterTest, public ::testing::WithParamInterface<int> {};

TEST_P(AcceptErrorTest, PausesAcceptingWithAWarningAndTheNodeGoesOn) {
    const int error = GetParam();
    auto node = start(fast_config("accepting"));
    ASSERT_TRUE(node);
    const int listener = listener_of(*node);
    ASSERT_GE(listener, 0);
    logs().clear();
    injected_errno = error;
    target_listener = listener;

    net::UniqueFd client = connect_to(node->local_addr());
    const std::string text = std::strerror(error);
    EXPECT_TRUE(eventually([&] { return logs().count("accepting a connection failed", {{"error", text}}) == 1; }));
    EXPECT_EQ(injected_errno.load(), 0);
    target_listener = -1;

    // After the pause the node accepts again: a second node joins it.
    NetConfig config = fast_config("joining");
    config.seed_addrs.push_back(node->local_addr());
    auto joining = start(std::move(config));
    ASSERT_TRUE(joining);
    EXPECT_TRUE(eventually([&] { return converged({node, joining}, 2); }));
    EXPECT_EQ(logs().count("accepting a connection failed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptErrorTest, ::testing::Values(ECONNABORTED, EPROTO, EMFILE),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ECONNABORTED:
                                     return std::string("ConnectionAborted");
                                 case EPROTO:
                                     return std::string("ProtocolError");
                                 default:
                                     return std::string("TooManyFiles");
                             }
                         });

TEST_F(NodeTest, AcceptedAndOutboundSocketsAreClosedOnExec) {
    auto node = start(fast_config("inheriting"));
    ASSERT_TRUE(node);
    const int listener = listener_of(*node);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(closed_on_exec(listener));

    // Accepted: the node's side of a connection made to it.
    net::UniqueFd client = connect_to(node->local_addr());
    const SocketAddress client_addr = address_of(client.get());
    int accepted = -1;
    EXPECT_TRUE(eventually([&] {
        for (const auto& s : open_sockets())
            if (!s.listening && s.local == node->local_addr() && s.peer == client_addr) accepted = s.fd;
        return accepted >= 0;
    }));
    EXPECT_TRUE(accepted < 0 || closed_on_exec(accepted));

    // Outbound: a join towards a listener that never accepts holds the
    // node's connection open until the test lets go.
    net::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto any = raw_of(loopback(), length);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&any), length), 0);
    ASSERT_EQ(::listen(silent.get(), 8), 0);
    const SocketAddress silent_addr = address_of(silent.get());

    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    asio::co_spawn(ex(), join_ignoring_outcome(node, {silent_addr}),
                   [joined](std::exception_ptr) { joined->set_value(); });
    int outbound = -1;
    EXPECT_TRUE(eventually([&] {
        for (const auto& s : open_sockets())
            if (!s.listening && s.peer == silent_addr) outbound = s.fd;
        return outbound >= 0;
    }));
    EXPECT_TRUE(outbound < 0 || closed_on_exec(outbound));

    silent.reset();
    EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::node_testing
