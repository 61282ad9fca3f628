#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/bytes_hash.hpp"
#include "core/member.hpp"
#include "proto/message.hpp"

namespace corvane::core {

namespace update {
// Queues hold one per member: short names and metadata stay inline.
struct Alive {
    ShortBytes name;
    ShortBytes meta;
    SocketAddress address;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
    std::uint8_t version_min = 1;
    std::uint8_t version_max = 1;
};
struct Suspect {
    ShortBytes name;
    ShortBytes from;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
};
// `from` equal to `name` announces a leave.
struct Dead {
    ShortBytes name;
    ShortBytes from;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
};
}  // namespace update

// An owned member announcement waiting to ride along on datagrams.
using MemberUpdate = std::variant<update::Alive, update::Suspect, update::Dead>;

MemberUpdate update_from_alive(const proto::MemberRecord& r);
MemberUpdate update_from_suspect(const proto::Suspect& s);
// A message that borrows the update's bytes.
proto::Message to_message(const MemberUpdate& u) noexcept;
ByteView update_name(const MemberUpdate& u) noexcept;

struct BroadcastEntry {
    MemberUpdate update;
    std::uint64_t size = 0;  // type byte, length varint and body
    bool only_live = false;  // a transmission counts only to a live member
};

// Queued broadcasts, fewest transmissions first, then oldest; at most one
// per member name, a newer one replacing the queued one.
class BroadcastQueue {
public:
    using Key = std::pair<std::uint32_t, std::uint64_t>;  // (transmissions, id)
    using Entries = std::map<Key, BroadcastEntry>;

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    const Entries& entries() const noexcept { return entries_; }
    bool contains(ByteView name) const noexcept { return by_name_.contains(name); }
    // The size of the smallest queued entry; a datagram with less room left
    // can take none of them.
    std::uint64_t smallest_size() const noexcept { return sizes_.empty() ? 0 : sizes_.begin()->first; }

    // How many queued entries are at most `room` bytes.
    std::uint64_t count_at_most(std::uint64_t room) const noexcept;

    void insert(MemberUpdate update, std::uint64_t size, bool only_live);
    void erase_name(ByteView name);
    // One more transmission of the entry under `key`; it moves behind every
    // entry with fewer transmissions.
    void count_transmission(const Key& key);
    // Drops entries, from the back, that reached `limit` transmissions.
    void retire(std::uint32_t limit);

private:
    Entries entries_;
    void count_size(std::uint64_t size, int delta);

    // Each queued entry by its member's name; the key views the name
    // inside the entry, whose node never moves while it is queued.
    std::unordered_map<ByteView, Entries::iterator, BytesHash, BytesEqual> by_name_;
    // How many queued entries have each size.
    std::map<std::uint64_t, std::uint64_t> sizes_;
    std::uint64_t next_id_ = 0;
};

}  // namespace corvane::core
