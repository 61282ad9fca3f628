#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/io_records.hpp"
#include "net/notify.hpp"
#include "proto/address.hpp"

namespace corvane::net {

using core::StreamId;

// The IP of a peer without port, scope or flow label: what the inbound
// limits count by. An IPv4 address is only its 4 bytes, and an IPv4 and an
// IPv6 address are never the same peer.
class IpAddress {
public:
    using Family = proto::SocketAddress::Family;

    IpAddress() = default;
    explicit IpAddress(const proto::SocketAddress& addr) noexcept;
    static IpAddress v4(std::array<std::uint8_t, 4> octets) noexcept;
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets) noexcept;

    Family family() const noexcept { return family_; }
    // 4 bytes for IPv4, 16 for IPv6.
    std::span<const std::uint8_t> bytes() const noexcept {
        return {bytes_.data(), family_ == Family::V4 ? std::size_t{4} : std::size_t{16}};
    }

    friend bool operator==(const IpAddress& a, const IpAddress& b) noexcept;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& addr) const noexcept;
};

class InboundLimiter;

// What a connection task holds while it is registered with the limiter.
// Dropping it unregisters the connection and gives back every byte it still
// holds, so a task that ends in any way cannot leak its reservation.
class InboundRegistration {
public:
    InboundRegistration() = default;
    InboundRegistration(InboundRegistration&& other) noexcept;
    InboundRegistration& operator=(InboundRegistration&& other) noexcept;
    InboundRegistration(const InboundRegistration&) = delete;
    InboundRegistration& operator=(const InboundRegistration&) = delete;
    ~InboundRegistration() { reset(); }

    // Unregisters now; afterwards this registration is empty.
    void reset() noexcept;

    explicit operator bool() const noexcept { return limiter_ != nullptr; }
    StreamId id() const noexcept { return id_; }
    // Null when empty.
    const std::shared_ptr<InboundLimiter>& limiter() const noexcept { return limiter_; }
    // Signalled once when this connection is evicted to make room for another
    // address; the signal is kept until the task waits. Not for an empty
    // registration.
    Notify& evicted_wake() const noexcept { return *wake_; }

private:
    friend class InboundLimiter;
    InboundRegistration(std::shared_ptr<InboundLimiter> limiter, std::shared_ptr<Notify> wake, StreamId id) noexcept
        : limiter_(std::move(limiter)), wake_(std::move(wake)), id_(id) {}

    std::shared_ptr<InboundLimiter> limiter_;
    std::shared_ptr<Notify> wake_;
    StreamId id_ = 0;
};

// The answer to a reservation. Pending carries the release count seen with
// it: a task that finds the count changed before it starts waiting on the
// limiter's wake-up asks again at once, so no release slips past it.
struct ReserveGranted {
    bool operator==(const ReserveGranted&) const = default;
};
struct ReserveRefused {
    bool operator==(const ReserveRefused&) const = default;
};
struct ReservePending {
    std::uint64_t releases = 0;
    bool operator==(const ReservePending&) const = default;
};
using ReserveOutcome = std::variant<ReserveGranted, ReserveRefused, ReservePending>;

// A copy of the limiter's books, for checks and diagnostics.
struct InboundLimiterState {
    struct Conn {
        StreamId id = 0;
        IpAddress addr;
        std::uint64_t reserved = 0;
        bool delivered = false;
        bool evicted = false;
    };
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t evicted_bytes = 0;
    std::uint64_t releases = 0;
    std::vector<Conn> conns;                                   // by id
    std::vector<std::pair<IpAddress, std::uint64_t>> by_addr;  // in no order
};

// The bytes that accepted connections may buffer before the actor takes
// their frames: twice the largest frame for the whole node and a budget per
// remote address. When the node's total runs out, a buffered frame of the
// address holding the most is evicted, but only for an address holding less,
// so a flood from one address cannot push out everybody else.
class InboundLimiter : public std::enable_shared_from_this<InboundLimiter> {
public:
    static std::shared_ptr<InboundLimiter> create(std::uint64_t max_stream_frame, std::uint64_t ip_byte_budget);

    InboundLimiter(const InboundLimiter&) = delete;
    InboundLimiter& operator=(const InboundLimiter&) = delete;

    InboundRegistration register_conn(StreamId id, const IpAddress& addr);
    // Called with bytes just read, before they are kept. Never waits.
    ReserveOutcome reserve(const InboundRegistration& reg, std::uint64_t n);
    // The frame is handed to the actor: keep at most `keep` bytes reserved,
    // give back the rest, and never be evicted from now on.
    void release(const InboundRegistration& reg, std::uint64_t keep);

    // Whether the registration's connection was chosen to make room; false
    // once it is no longer registered.
    bool is_evicted(const InboundRegistration& reg) const;
    std::uint64_t releases() const;
    // Signalled, waking every waiter, after every release and unregistration.
    Notify& limiter_wake() noexcept { return wake_; }
    std::uint64_t ip_byte_budget() const noexcept { return ip_byte_budget_; }

    InboundLimiterState inspect() const;

private:
    friend class InboundRegistration;

    struct Entry {
        std::uint64_t reserved = 0;
        std::shared_ptr<Notify> wake;
        IpAddress addr;
        bool delivered = false;
        bool evicted = false;
    };

    InboundLimiter(std::uint64_t max_stream_frame, std::uint64_t ip_byte_budget);

    void unregister(StreamId id, const Notify* wake) noexcept;
    // The registration's entry, or null when it is gone or was replaced.
    Entry* find_locked(StreamId id, const Notify* wake);
    const Entry* find_locked(StreamId id, const Notify* wake) const;
    // Takes `n` off the bytes of the entry's address or of the evicted ones.
    void take_back_locked(const Entry& entry, std::uint64_t n);
    void sub_addr_locked(const IpAddress& addr, std::uint64_t n);
    std::uint64_t addr_bytes_locked(const IpAddress& addr) const;
    // One eviction round; false when no address holds more than `mine`.
    bool evict_one_locked(const IpAddress& requester_addr, std::uint64_t mine);

    const std::uint64_t total_;
    const std::uint64_t ip_byte_budget_;
    Notify wake_;

    mutable std::mutex mutex_;
    std::unordered_map<StreamId, Entry> by_conn_;
    std::unordered_map<IpAddress, std::uint64_t, IpAddressHash> by_addr_;
    std::uint64_t free_;
    std::uint64_t evicted_bytes_ = 0;
    std::uint64_t releases_ = 0;
};

// The connection to drop before a new one from `addr` is admitted, given
// the open accepted connections, oldest first. The new connection is not in
// the ring yet.
std::optional<StreamId> pick_inbound_victim(const std::deque<std::pair<StreamId, IpAddress>>& ring,
                                            const IpAddress& addr, std::uint64_t per_ip_limit,
                                            std::uint64_t total_limit);

}  // namespace corvane::net
