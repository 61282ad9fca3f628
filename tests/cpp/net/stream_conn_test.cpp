// A connection task serves its frame queue without stalling: whatever is
// queued behind a frame goes out once the frame is written, not at the
// stream deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/conn.hpp"
#include "net/fd.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using tcp = asio::ip::tcp;
using testing::block_on;

// Everything the peer sends until it ends its side, or nothing if that
// takes longer than the deadline.
std::optional<std::string> read_to_end(int fd) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return got;
        if (n < 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(StreamConnection, AnEndQueuedBehindAFrameFollowsItAtOnce) {
    Runtime runtime(2);
    // A connected pair on loopback: the task gets the accepted side.
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer);
    const auto ep = acceptor.local_endpoint();
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(ep.data()), static_cast<socklen_t>(ep.size())),
              0);
    tcp::socket accepted = acceptor.accept();

    auto queue = std::make_shared<FrameQueue>();
    ChannelSender<FrameItem> frames(queue);
    frames.send(proto::Bytes{'a', 'n', 's', 'w', 'e', 'r'});
    frames.send(EndOfStream{});
    // Both were queued while nobody waited; the task's first wake-up takes
    // the one pending signal, so the end must be found without another.
    ASSERT_TRUE(block_on(runtime.executor(), [](std::shared_ptr<FrameQueue> q) -> asio::awaitable<void> {
        co_await q->readable().async_wait(asio::use_awaitable);
    }(queue)));

    auto stream_tx = std::make_shared<StreamChannel>();
    auto limiter = InboundLimiter::create(1 << 20, 4 << 20);
    const core::StreamId id = core::kInboundStreamBit;
    auto registration = limiter->register_conn(id, IpAddress::v4({127, 0, 0, 1}));
    auto key_view = std::make_shared<KeyViewCell>(std::make_shared<const proto::KeyringView>());
    // Deadlines far beyond the test's: only the end marker can close it.
    const ConnSettings settings{1 << 20, core::Duration::from_secs(600), core::Duration::from_secs(600)};
    TaskHandle task = spawn(runtime.executor(), inbound_stream_task(std::move(accepted), id, std::move(registration),
                                                                    queue, stream_tx, settings, key_view));

    EXPECT_EQ(read_to_end(peer.get()), std::optional<std::string>("answer"));
    peer.reset();
    const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while (!task.finished() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(task.finished());
    task.abort();
}

}  // namespace
}  // namespace corvane::net
