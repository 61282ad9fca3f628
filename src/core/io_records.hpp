// What the network node and the core hand each other: stream ids, the
// core's identity, its effects and its outputs.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/member.hpp"
#include "proto/key.hpp"

namespace corvane::core {

// The id of a TCP stream: top bit set for inbound streams, clear for the
// outbound ones the core opens (their request ids).
using StreamId = std::uint64_t;
constexpr StreamId kInboundStreamBit = StreamId{1} << 63;
inline bool is_inbound(StreamId id) noexcept { return (id & kInboundStreamBit) != 0; }

// The identity a core is built with.
struct LocalIdentity {
    Bytes name;
    Bytes meta;
    SocketAddress address;
    std::uint64_t generation = 1;  // wall-clock milliseconds at start, at least 1
};

namespace command {
struct Join {
    std::vector<SocketAddress> seeds;
};
struct Leave {};
struct SetMeta {
    Bytes meta;
};
struct InstallKey {
    proto::Key key;
};
struct UseKey {
    proto::Key key;
};
struct RemoveKey {
    proto::Key key;
};
}  // namespace command

using CoreCommand = std::variant<command::Join, command::Leave, command::SetMeta, command::InstallKey, command::UseKey,
                                 command::RemoveKey>;

namespace effect {
struct SendDatagram {
    Bytes bytes;
    SocketAddress to;
};
struct OpenStream {
    SocketAddress to;
    StreamId id;
};
struct SendOnStream {
    StreamId id;
    Bytes frame;
};
struct CloseStream {
    StreamId id;
};
}  // namespace effect

using Effect = std::variant<effect::SendDatagram, effect::OpenStream, effect::SendOnStream, effect::CloseStream>;

enum class ReplyResult : std::uint8_t { Done = 0, Joined = 1, Refused = 2 };

enum class RefusalDetail : std::uint64_t {
    MetaTooLarge = 0,
    JoinFailed = 1,
    Left = 2,
    NotEncrypted = 3,
    KeyNotInstalled = 4,
    KeyInUse = 5,
    LastKey = 6,
};

namespace output {
struct Reply {
    std::uint64_t seq;
    ReplyResult result;
    std::uint64_t value;  // seeds joined, or a RefusalDetail
};
struct MemberJoined {
    MemberInfo info;
};
struct MemberSuspect {
    MemberInfo info;
};
struct MemberRecovered {
    MemberInfo info;
};
struct MemberDead {
    MemberInfo info;
};
struct MemberLeft {
    MemberInfo info;
};
struct MemberUpdated {
    MemberInfo info;
    Bytes previous_meta;
};
struct NameConflict {
    MemberInfo info;
    SocketAddress other;
};
}  // namespace output

using CoreOutput = std::variant<output::Reply, output::MemberJoined, output::MemberSuspect, output::MemberRecovered,
                                output::MemberDead, output::MemberLeft, output::MemberUpdated, output::NameConflict>;

namespace stream_reply {
struct Frame {
    Bytes bytes;  // one stream packet, without its length prefix
};
struct Failed {};
}  // namespace stream_reply

using StreamReply = std::variant<stream_reply::Frame, stream_reply::Failed>;

// The core's counters, in the order they are read out.
struct Stats {
    std::uint64_t packets_received = 0;
    std::uint64_t decode_errors = 0;
    std::uint64_t decrypt_failures = 0;
    std::uint64_t replays_dropped = 0;
    std::uint64_t probes_sent = 0;
    std::uint64_t probes_failed = 0;
    std::uint64_t indirect_probes = 0;
    std::uint64_t missed_nacks = 0;
    std::uint64_t suspicions = 0;
    std::uint64_t refutations = 0;
    std::uint64_t misdirected = 0;
    std::uint64_t name_conflicts = 0;
    std::uint64_t restarts = 0;
    std::uint64_t members_refused = 0;
    std::uint64_t push_pulls = 0;
    std::uint64_t push_pull_failures = 0;
    std::uint64_t push_pulls_served = 0;
    std::uint64_t state_too_large = 0;
    std::uint64_t gossip_too_large = 0;
    std::uint64_t tcp_pings = 0;
    std::uint64_t tcp_ping_acks = 0;

    bool operator==(const Stats&) const = default;
};

}  // namespace corvane::core
