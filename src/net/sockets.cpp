/*
 * Opens non-blocking, close-on-exec sockets bound to an address, either UDP or a listening TCP
 * socket, and reads back a socket's local address. When bound to an unspecified address, it picks
 * a concrete address to advertise. It also builds a default node name from the machine's host name
 * and a random hex suffix.
 */
#include "net/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "net/sockaddr.hpp"
#include "proto/bytes.hpp"
#include "proto/os_random.hpp"
#include "proto/white_space.hpp"

namespace corvane::net {

namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr int kListenBacklog = 1024;
constexpr std::size_t kMaxHostPart = 57;

int family_of(const proto::SocketAddress& a) noexcept { return a.is_v4() ? AF_INET : AF_INET6; }

Result<UniqueFd, SocketFailure> open_bound(const proto::SocketAddress& addr, int type, int protocol) {
    // Both flags are set atomically at creation, with no window where the descriptor lacks them.
    UniqueFd fd(::socket(family_of(addr), type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    // errno is read right after the failing call, before anything else can change it.
    if (!fd) return err(SocketFailure{errno});
    if (type == SOCK_DGRAM) {
        // A larger buffer rides out bursts; a refusal is not an error.
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    const RawSockaddr raw = to_sockaddr(addr);
    if (::bind(fd.get(), raw.get(), raw.length) != 0) return err(SocketFailure{errno});
    // Only stream sockets listen; the same backlog of 1024 is requested for every listener.
    if (type == SOCK_STREAM && ::listen(fd.get(), kListenBacklog) != 0) return err(SocketFailure{errno});
    return fd;
}

bool is_unspecified(const proto::SocketAddress& a) noexcept {
    // For IPv4 only the first four bytes count; the rest of the array is ignored.
    const std::size_t n = a.is_v4() ? 4 : 16;
    return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

std::optional<std::string> valid_utf8(std::string text) {
    if (!proto::is_valid_utf8(proto::as_bytes(text))) return std::nullopt;
    return text;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return valid_utf8(v);
}

// The whole file is read as binary; only a read error rejects it, because reaching the end is
// expected.
std::optional<std::string> file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return valid_utf8(std::move(text));
}

}  // namespace

Result<UniqueFd, SocketFailure> open_udp_socket(const proto::SocketAddress& addr) {
    return open_bound(addr, SOCK_DGRAM, IPPROTO_UDP);
}

Result<UniqueFd, SocketFailure> open_tcp_listener(const proto::SocketAddress& addr) {
    return open_bound(addr, SOCK_STREAM, IPPROTO_TCP);
}

Result<proto::SocketAddress, SocketFailure> local_address(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return err(SocketFailure{errno});
    auto a = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!a) return err(SocketFailure{EAFNOSUPPORT});
    return *a;
}

proto::SocketAddress discover_local_addr(const proto::SocketAddress& bound) {
    // A concrete address is returned unchanged; only all-zero addresses are replaced.
    if (!is_unspecified(bound)) return bound;
    proto::SocketAddress any = bound;
    // Port, flow info and scope are cleared, so the probe socket binds an ephemeral port in the
    // same family.
    any.port = 0;
    any.flow_info = 0;
    any.scope_id = 0;
    // A connected UDP socket only records its peer: nothing is sent.
    const auto resolver =
        bound.is_v4()
            ? proto::SocketAddress::v4({8, 8, 8, 8}, 53)
            : proto::SocketAddress::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}, 53);
    auto fd = open_udp_socket(any);
    if (fd) {
        const RawSockaddr raw = to_sockaddr(resolver);
        // Connecting a UDP socket makes the kernel choose a route and a source address, which
        // getsockname then reports.
        if (::connect(fd->get(), raw.get(), raw.length) == 0) {
            if (auto local = local_address(fd->get()); local && !is_unspecified(*local)) {
                proto::SocketAddress found = *local;
                // The advertised address keeps the bound port, not the probe socket's ephemeral
                // one.
                found.port = bound.port;
                found.flow_info = 0;
                found.scope_id = 0;
                return found;
            }
        }
    }
    // If the socket, the connect or the lookup fails, falls back to loopback in the same family,
    // keeping the port.
    return bound.is_v4() ? proto::SocketAddress::v4({127, 0, 0, 1}, bound.port)
                         : proto::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, bound.port);
}

std::string default_node_name() {
    // Each source must be valid UTF-8 or the next is tried; a valid but blank value is not skipped
    // and ends up as "corvane".
    std::optional<std::string> source = env_text("HOSTNAME");
    if (!source) source = env_text("COMPUTERNAME");
    if (!source) source = file_text("/etc/hostname");
    std::string host = source ? std::string(proto::trim_white_space(*source)) : std::string();
    if (host.empty()) host = "corvane";
    // 57 bytes plus "-" plus six hex digits keeps the name within 64 bytes.
    if (host.size() > kMaxHostPart) {
        std::size_t cut = kMaxHostPart;
        // Never split a character: back off continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
        host.resize(cut);
    }
    std::array<std::uint8_t, 4> random{};
    std::uint32_t suffix = 0;
    // Only three bytes are used, giving 24 bits: 0x12, 0x34, 0x56 become 0x563412. If os_random
    // fails, the suffix stays 0 and prints as "000000".
    if (proto::os_random(random))
        suffix = (std::uint32_t{random[0]} | std::uint32_t{random[1]} << 8 | std::uint32_t{random[2]} << 16) & 0xFFFFFF;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = host + "-";
    // Shifts 20 down to 0 give six hex digits, most significant first.
    for (int shift = 20; shift >= 0; shift -= 4) name.push_back(kHex[(suffix >> shift) & 0xF]);
    return name;
}

}  // namespace corvane::net
