// One member as this node knows it, and the views handed out of the core.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/bytes_less.hpp"
#include "core/short_bytes.hpp"
#include "core/time.hpp"
#include "proto/address.hpp"
#include "proto/bytes.hpp"
#include "proto/message.hpp"

namespace corvane::core {

using proto::Bytes;
using proto::ByteView;
using proto::MemberState;
using proto::SocketAddress;

inline bool is_live(MemberState s) noexcept { return s == MemberState::Alive || s == MemberState::Suspect; }

// One member as this node knows it; the local node is one too. A large
// table holds many of these: the fields are ordered to leave no holes, and
// short names and metadata are held inline.
struct Member {
    ShortBytes name;
    ShortBytes meta;
    SocketAddress address;
    std::uint64_t generation = 0;  // 0: unknown
    Nanos state_changed = 0;
    std::uint32_t incarnation = 0;
    MemberState state = MemberState::Alive;
    std::uint8_t version_min = 1;
    std::uint8_t version_max = 1;

    // A record whose views borrow this member's bytes.
    proto::MemberRecord record() const noexcept {
        proto::MemberRecord r;
        fill_record(r);
        return r;
    }
    // The same, written field by field into a record that already exists:
    // a full state fills one per member, and a record built aside and
    // copied in is read back wider than it was written, which stalls.
    void fill_record(proto::MemberRecord& r) const noexcept {
        r.incarnation = incarnation;
        r.name = name;
        r.address = address;
        r.meta = meta;
        r.version_min = version_min;
        r.version_max = version_max;
        r.generation = generation;
    }
};

// The public copy of a member that events and the published list carry.
struct MemberInfo {
    Bytes name;
    Bytes meta;
    SocketAddress address;
    std::uint64_t generation = 0;
    std::uint32_t incarnation = 0;
    MemberState state = MemberState::Alive;

    static MemberInfo of(const Member& m) { return {m.name, m.meta, m.address, m.generation, m.incarnation, m.state}; }
    bool operator==(const MemberInfo&) const = default;
};

// Incarnations and generations compare as wrapping sequence numbers.
inline bool newer32(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) > 0; }
inline bool not_older32(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) >= 0; }
inline bool newer64(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<std::int64_t>(a - b) > 0; }
// Both known and different; an unknown generation (0) never conflicts.
inline bool generations_conflict(std::uint64_t a, std::uint64_t b) noexcept { return a != 0 && b != 0 && a != b; }

}  // namespace corvane::core
