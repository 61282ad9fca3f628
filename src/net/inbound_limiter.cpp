#include "net/inbound_limiter.hpp"

#include <algorithm>
#include <cstring>

#include "core/time.hpp"

namespace corvane::net {

using core::sat_add;
using core::sat_sub;

IpAddress::IpAddress(const proto::SocketAddress& addr) noexcept : family_(addr.family) {
    const std::size_t len = addr.is_v4() ? 4 : 16;
    std::memcpy(bytes_.data(), addr.ip.data(), len);
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) noexcept {
    IpAddress a;
    a.family_ = Family::V4;
    std::memcpy(a.bytes_.data(), octets.data(), 4);
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
    IpAddress a;
    a.family_ = Family::V6;
    a.bytes_ = octets;
    return a;
}

bool operator==(const IpAddress& a, const IpAddress& b) noexcept {
    if (a.family_ != b.family_) return false;
    const auto x = a.bytes();
    return std::equal(x.begin(), x.end(), b.bytes().begin());
}

std::size_t IpAddressHash::operator()(const IpAddress& addr) const noexcept {
    // FNV-1a over the family and the bytes that count for it.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](std::uint8_t byte) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    };
    mix(static_cast<std::uint8_t>(addr.family()));
    for (const std::uint8_t byte : addr.bytes()) mix(byte);
    return static_cast<std::size_t>(h);
}

InboundRegistration::InboundRegistration(InboundRegistration&& other) noexcept
    : limiter_(std::move(other.limiter_)), wake_(std::move(other.wake_)), id_(std::exchange(other.id_, 0)) {}

InboundRegistration& InboundRegistration::operator=(InboundRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        limiter_ = std::move(other.limiter_);
        wake_ = std::move(other.wake_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void InboundRegistration::reset() noexcept {
    if (!limiter_) return;
    // Held until unregister returns: this may be the last reference.
    const auto limiter = std::move(limiter_);
    const auto wake = std::move(wake_);
    limiter->unregister(std::exchange(id_, 0), wake.get());
}

std::shared_ptr<InboundLimiter> InboundLimiter::create(std::uint64_t max_stream_frame, std::uint64_t ip_byte_budget) {
    return std::shared_ptr<InboundLimiter>(new InboundLimiter(max_stream_frame, ip_byte_budget));
}

InboundLimiter::InboundLimiter(std::uint64_t max_stream_frame, std::uint64_t ip_byte_budget)
    : total_(sat_add(max_stream_frame, max_stream_frame)), ip_byte_budget_(ip_byte_budget), free_(total_) {}

InboundRegistration InboundLimiter::register_conn(StreamId id, const IpAddress& addr) {
    auto wake = std::make_shared<Notify>();
    bool replaced = false;
    {
        std::lock_guard lock(mutex_);
        // Inbound ids are never reused; should one be, the older connection
        // gives its bytes back so the books stay balanced, and its
        // registration no longer matches the new entry.
        if (const auto it = by_conn_.find(id); it != by_conn_.end()) {
            take_back_locked(it->second, it->second.reserved);
            free_ = sat_add(free_, it->second.reserved);
            ++releases_;
            by_conn_.erase(it);
            replaced = true;
        }
        by_conn_.emplace(id, Entry{.reserved = 0, .wake = wake, .addr = addr});
    }
    if (replaced) wake_.notify_all();
    return InboundRegistration(shared_from_this(), std::move(wake), id);
}

ReserveOutcome InboundLimiter::reserve(const InboundRegistration& reg, std::uint64_t n) {
    if (reg.limiter_.get() != this) return ReserveRefused{};
    std::lock_guard lock(mutex_);
    Entry* entry = find_locked(reg.id_, reg.wake_.get());
    if (entry == nullptr || entry->evicted) return ReserveRefused{};

    // The address budget comes first: an address over it is refused even
    // while the node has room.
    if (sat_add(addr_bytes_locked(entry->addr), n) > ip_byte_budget_) return ReserveRefused{};

    if (free_ >= n) {
        free_ -= n;
        if (n > 0) {
            auto& held = by_addr_[entry->addr];
            held = sat_add(held, n);
        }
        entry->reserved = sat_add(entry->reserved, n);
        return ReserveGranted{};
    }
    // Bytes that evicted connections still hold come back once their tasks
    // drop them; evicting more now would only throw away frames.
    if (sat_add(free_, evicted_bytes_) >= n) return ReservePending{releases_};

    // An eviction is never undone, even when later rounds cannot make up the
    // rest: the victim's task has been told already.
    while (evict_one_locked(entry->addr, addr_bytes_locked(entry->addr))) {
        if (sat_add(free_, evicted_bytes_) >= n) return ReservePending{releases_};
    }
    return ReserveRefused{};
}

void InboundLimiter::release(const InboundRegistration& reg, std::uint64_t keep) {
    if (reg.limiter_.get() != this) return;
    {
        std::lock_guard lock(mutex_);
        Entry* entry = find_locked(reg.id_, reg.wake_.get());
        if (entry == nullptr) return;
        entry->delivered = true;
        const std::uint64_t give = sat_sub(entry->reserved, keep);
        entry->reserved -= give;
        take_back_locked(*entry, give);
        free_ = sat_add(free_, give);
        ++releases_;
    }
    wake_.notify_all();
}

void InboundLimiter::unregister(StreamId id, const Notify* wake) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = by_conn_.find(id); it != by_conn_.end() && it->second.wake.get() == wake) {
            take_back_locked(it->second, it->second.reserved);
            free_ = sat_add(free_, it->second.reserved);
            ++releases_;
            by_conn_.erase(it);
        }
    }
    // Also for an unknown id: a waiter loses nothing by looking once more.
    wake_.notify_all();
}

bool InboundLimiter::is_evicted(const InboundRegistration& reg) const {
    if (reg.limiter_.get() != this) return false;
    std::lock_guard lock(mutex_);
    const Entry* entry = find_locked(reg.id_, reg.wake_.get());
    return entry != nullptr && entry->evicted;
}

std::uint64_t InboundLimiter::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

InboundLimiterState InboundLimiter::inspect() const {
    InboundLimiterState s;
    s.total = total_;
    std::lock_guard lock(mutex_);
    s.free = free_;
    s.evicted_bytes = evicted_bytes_;
    s.releases = releases_;
    s.conns.reserve(by_conn_.size());
    for (const auto& [id, e] : by_conn_) {
        s.conns.push_back(
            {.id = id, .addr = e.addr, .reserved = e.reserved, .delivered = e.delivered, .evicted = e.evicted});
    }
    std::sort(s.conns.begin(), s.conns.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    s.by_addr.assign(by_addr_.begin(), by_addr_.end());
    return s;
}

InboundLimiter::Entry* InboundLimiter::find_locked(StreamId id, const Notify* wake) {
    return const_cast<Entry*>(std::as_const(*this).find_locked(id, wake));
}

const InboundLimiter::Entry* InboundLimiter::find_locked(StreamId id, const Notify* wake) const {
    // Matched by wake-up too, so a stale registration never touches an
    // entry that replaced its own.
    const auto it = by_conn_.find(id);
    if (it == by_conn_.end() || it->second.wake.get() != wake) return nullptr;
    return &it->second;
}

void InboundLimiter::take_back_locked(const Entry& entry, std::uint64_t n) {
    if (entry.evicted) {
        evicted_bytes_ = sat_sub(evicted_bytes_, n);
    } else {
        sub_addr_locked(entry.addr, n);
    }
}

void InboundLimiter::sub_addr_locked(const IpAddress& addr, std::uint64_t n) {
    const auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) return;
    it->second = sat_sub(it->second, n);
    if (it->second == 0) by_addr_.erase(it);
}

std::uint64_t InboundLimiter::addr_bytes_locked(const IpAddress& addr) const {
    const auto it = by_addr_.find(addr);
    return it == by_addr_.end() ? 0 : it->second;
}

bool InboundLimiter::evict_one_locked(const IpAddress& requester_addr, std::uint64_t mine) {
    Entry* victim = nullptr;
    StreamId victim_id = 0;
    std::uint64_t victim_held = 0;
    for (auto& [id, c] : by_conn_) {
        if (c.delivered || c.evicted || c.reserved == 0 || c.addr == requester_addr) continue;
        const std::uint64_t held = addr_bytes_locked(c.addr);
        // The address holding most, then the connection holding most, then
        // the oldest connection.
        const bool better = victim == nullptr || held > victim_held ||
                            (held == victim_held &&
                             (c.reserved > victim->reserved || (c.reserved == victim->reserved && id < victim_id)));
        if (better) {
            victim = &c;
            victim_id = id;
            victim_held = held;
        }
    }
    // Never evict for an address that already holds as much or more.
    if (victim == nullptr || victim_held <= mine) return false;

    victim->evicted = true;
    // Under the mutex, so the victim cannot reserve again before it learns;
    // the signal is kept if its task is not waiting right now.
    victim->wake->notify_one();
    sub_addr_locked(victim->addr, victim->reserved);
    evicted_bytes_ = sat_add(evicted_bytes_, victim->reserved);
    return true;
}

std::optional<StreamId> pick_inbound_victim(const std::deque<std::pair<StreamId, IpAddress>>& ring,
                                            const IpAddress& addr, std::uint64_t per_ip_limit,
                                            std::uint64_t total_limit) {
    if (ring.empty()) return std::nullopt;

    const auto same_addr = [&addr](const auto& item) { return item.second == addr; };
    const auto same = static_cast<std::uint64_t>(std::count_if(ring.begin(), ring.end(), same_addr));
    if (same >= per_ip_limit) {
        if (const auto it = std::find_if(ring.begin(), ring.end(), same_addr); it != ring.end()) return it->first;
    }
    if (ring.size() < total_limit) return std::nullopt;

    // Of the addresses with the most connections, the one whose oldest
    // connection is oldest: tallied in order of first appearance.
    struct Tally {
        const IpAddress* addr;
        std::uint64_t count;
        StreamId oldest;
    };
    std::vector<Tally> tally;
    for (const auto& [id, a] : ring) {
        const auto it = std::find_if(tally.begin(), tally.end(), [&a](const Tally& t) { return *t.addr == a; });
        if (it == tally.end()) {
            tally.push_back({&a, 1, id});
        } else {
            ++it->count;
        }
    }
    const auto best =
        std::max_element(tally.begin(), tally.end(), [](const Tally& x, const Tally& y) { return x.count < y.count; });
    return best->oldest;
}

}  // namespace corvane::net
