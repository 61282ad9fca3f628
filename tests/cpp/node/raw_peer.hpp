// A peer written from the wire format alone: plain sockets driven by the
// test thread, and a codec of the tests' cluster label that seals what the
// test crafts and opens what the node answers. Nothing of the node's own
// sending code is used, so a node that answers it speaks the format, not
// merely its own dialect.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/fd.hpp"
#include "node_support.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"

namespace corvane::node_testing {

inline sockaddr_storage raw_of(const SocketAddress& a, socklen_t& length) {
    sockaddr_storage storage{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.ip.data(), 4);
    length = sizeof(sockaddr_in);
    return storage;
}

inline SocketAddress address_of(int fd, bool peer = false) {
    sockaddr_in sin{};
    socklen_t length = sizeof(sin);
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return SocketAddress::v4(ip, ntohs(sin.sin_port));
}

// Waits until `fd` is readable; false after `limit`.
inline bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// The codec of the tests' cluster in plaintext: what every raw peer seals
// with and opens with.
inline proto::Codec plain_codec(std::string_view label = "node-tests") {
    auto codec = proto::Codec::create(proto::as_bytes(label), proto::PacketLimits{1400, 8'388'608, 512}, std::nullopt);
    return std::move(*codec);
}

inline proto::Bytes seal(const proto::Codec& codec, proto::PacketKind kind, std::vector<proto::Message> messages) {
    proto::Bytes out;
    const proto::Nonce nonce{};
    EXPECT_TRUE(codec.seal(kind, messages, nonce, out).ok()) << "the test's own packet did not seal";
    return out;
}

inline proto::Bytes frame_of(const proto::Codec& codec, const proto::Message& message) {
    auto frame = proto::build_frame(codec, message, proto::Nonce{});
    EXPECT_TRUE(frame.has_value()) << "the test's own frame did not seal";
    return frame.value_or(proto::Bytes{});
}

// Calls `seen` with every message of `packet` until it returns true; false
// when the packet does not open or nothing matched.
template <class F>
bool any_message(const proto::Codec& codec, proto::PacketKind kind, proto::Bytes packet, F seen) {
    auto opened = codec.open(kind, packet);
    if (!opened) return false;
    proto::ValidatedPayload walk = *opened;
    while (auto m = walk.next())
        if (seen(*m)) return true;
    return false;
}

// One UDP socket on 127.0.0.1 and an identity to announce it with.
class UdpPeer {
public:
    explicit UdpPeer(std::string name = "raw-peer") : name_(std::move(name)) {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        socklen_t length;
        const auto raw = raw_of(loopback(), length);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&raw), length), 0);
        addr_ = address_of(fd_.get());
    }

    const SocketAddress& addr() const noexcept { return addr_; }
    proto::ByteView name() const noexcept { return proto::as_bytes(name_); }
    int fd() const noexcept { return fd_.get(); }

    // An Alive for this peer: a node in plaintext talks only to addresses it
    // knows or that the datagram in hand announces.
    proto::Message alive(std::uint32_t incarnation = 1) const {
        proto::MemberRecord r;
        r.incarnation = incarnation;
        r.name = name();
        r.address = addr_;
        r.generation = 7;
        return proto::Alive{r};
    }

    void send(const SocketAddress& to, proto::ByteView bytes) const {
        socklen_t length;
        const auto raw = raw_of(to, length);
        EXPECT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&raw), length),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::optional<proto::Bytes> receive(std::chrono::milliseconds limit) const {
        if (!readable(fd_.get(), limit)) return std::nullopt;
        proto::Bytes buffer(65'536);
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // Acks every ping for this peer that has already arrived, so the node
    // keeps it alive; other datagrams are dropped.
    void answer_pings(const proto::Codec& codec, const SocketAddress& node) const {
        while (auto packet = receive(std::chrono::milliseconds(0))) {
            std::vector<std::uint32_t> seqs;
            any_message(codec, proto::PacketKind::Datagram, std::move(*packet), [&](const proto::Message& m) {
                const auto* ping = std::get_if<proto::Ping>(&m);
                if (ping && proto::bytes_equal(ping->target, name())) seqs.push_back(ping->seq);
                return false;
            });
            for (const auto seq : seqs) send(node, seal(codec, proto::PacketKind::Datagram, {proto::Ack{seq}}));
        }
    }

    // Reads datagrams until one holds a message `pred` accepts; false when
    // none came before the deadline.
    template <class Pred>
    bool receive_until(const proto::Codec& codec, Pred pred, std::chrono::milliseconds limit = kDeadline) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto packet = receive(left);
            if (packet && any_message(codec, proto::PacketKind::Datagram, std::move(*packet), pred)) return true;
        }
    }

private:
    std::string name_;
    net::UniqueFd fd_;
    SocketAddress addr_;
};

// One TCP connection driven by the test thread.
class TcpConn {
public:
    // Connected to `to`, from `from` when given (any 127.0.0.0/8 address
    // works on loopback).
    static TcpConn open(const SocketAddress& to, std::optional<SocketAddress> from = std::nullopt) {
        TcpConn c;
        c.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t length;
        if (from) {
            const auto raw = raw_of(*from, length);
            EXPECT_EQ(::bind(c.fd_.get(), reinterpret_cast<const sockaddr*>(&raw), length), 0) << std::strerror(errno);
        }
        const auto raw = raw_of(to, length);
        EXPECT_EQ(::connect(c.fd_.get(), reinterpret_cast<const sockaddr*>(&raw), length), 0) << std::strerror(errno);
        return c;
    }

    SocketAddress local() const { return address_of(fd_.get()); }
    int fd() const noexcept { return fd_.get(); }

    bool write(proto::ByteView bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    enum class End { Data, Closed, Timeout };

    // Some bytes, or how the wait ended: the node closed (end of stream or
    // reset), or nothing came in time.
    End read_some(proto::Bytes& into, std::chrono::milliseconds limit) const {
        if (!readable(fd_.get(), limit)) return End::Timeout;
        std::uint8_t buffer[16'384];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) return End::Closed;
        into.insert(into.end(), buffer, buffer + n);
        return End::Data;
    }

    // The packet of the next whole frame, or nothing when the stream ended
    // or stalled first.
    std::optional<proto::Bytes> read_frame(std::chrono::milliseconds limit = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pending_.size() >= 4) {
                const std::uint32_t length = proto::load_u32(pending_.data());
                if (pending_.size() >= 4 + std::size_t{length}) {
                    proto::Bytes packet(pending_.begin() + 4, pending_.begin() + 4 + length);
                    pending_.erase(pending_.begin(), pending_.begin() + 4 + length);
                    return packet;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || read_some(pending_, left) != End::Data) return std::nullopt;
        }
    }

    // True when the node closed its side (end of stream or reset) within
    // the deadline; bytes that arrive meanwhile are dropped.
    bool closed_by_peer(std::chrono::milliseconds limit = kDeadline) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            proto::Bytes ignored;
            const End e = read_some(ignored, left);
            if (e == End::Closed) return true;
            if (e == End::Timeout) return false;
        }
    }

    // Still open: nothing read ends the stream right now.
    bool open_now() const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        std::uint8_t byte;
        return ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // Closes with a reset instead of an orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        fd_.reset();
    }

private:
    net::UniqueFd fd_;
    proto::Bytes pending_;
};

// Bytes the node has not yet read from its end of the connection from
// `client` to `server`, as the kernel reports them; nothing when the
// connection is not listed.
inline std::optional<std::uint64_t> unread_at_server(const SocketAddress& server, const SocketAddress& client) {
    const auto hex_endpoint = [](const SocketAddress& a) {
        char text[32];
        std::uint32_t ip;
        std::memcpy(&ip, a.ip.data(), 4);
        std::snprintf(text, sizeof(text), "%08X:%04X", ip, a.port);
        return std::string(text);
    };
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (!table) return std::nullopt;
    char line[512];
    std::optional<std::uint64_t> unread;
    const std::string local = hex_endpoint(server);
    const std::string remote = hex_endpoint(client);
    while (std::fgets(line, sizeof(line), table)) {
        char l[64], r[64];
        unsigned state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*[0-9]: %63s %63s %x %lx:%lx", l, r, &state, &tx, &rx) != 5) continue;
        if (local == l && remote == r) unread = rx;
    }
    std::fclose(table);
    return unread;
}

// The first 12 bytes of a stream frame announcing `length` packet bytes:
// the length prefix and a packet header made of the given 8 bytes.
inline proto::Bytes frame_head(std::uint32_t length, std::array<std::uint8_t, 8> header) {
    proto::Bytes out;
    proto::put_u32(out, length);
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// The 8 header bytes of a plaintext packet of the tests' cluster.
inline std::array<std::uint8_t, 8> plain_header(bool stream, std::string_view label = "node-tests") {
    const auto packet =
        seal(plain_codec(label), stream ? proto::PacketKind::Stream : proto::PacketKind::Datagram, {proto::Ack{1}});
    std::array<std::uint8_t, 8> h;
    std::copy_n(packet.begin(), 8, h.begin());
    return h;
}

}  // namespace corvane::node_testing
