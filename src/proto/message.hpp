#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "address.hpp"
#include "bytes.hpp"
#include "cursor.hpp"
#include "packet_error.hpp"
#include "result.hpp"

namespace corvane::proto {

enum class MemberState : std::uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };

// The largest size of each kind of packet and of a record's metadata.
struct PacketLimits {
    std::uint64_t datagram = 0;
    std::uint64_t stream = 0;
    std::uint64_t meta = 0;
};

// One member as the wire describes it. Names and metadata are views into
// memory that outlives the record (the packet buffer, or the sender's data).
struct MemberRecord {
    std::uint32_t incarnation = 0;
    ByteView name;
    SocketAddress address;
    ByteView meta;
    std::uint8_t version_min = 1;
    std::uint8_t version_max = 1;
    std::uint64_t generation = 0;  // 0: unknown, and not on the wire
};

struct PushPullEntry {
    MemberState state = MemberState::Alive;
    MemberRecord record;
};

// The entries of a PushPullState: either the sender's own vector, or the
// still-encoded bytes of a received message, decoded one entry at a time.
class PushPullEntries {
public:
    PushPullEntries() noexcept = default;
    explicit PushPullEntries(std::span<const PushPullEntry> outgoing) noexcept;
    static PushPullEntries decoded(std::uint32_t count, std::uint64_t meta_limit, ByteView body) noexcept;

    // Entries not yet taken by next().
    std::uint32_t count() const noexcept { return remaining_; }
    // The next entry, or nothing at the end. A fault in decoded bytes ends
    // the iteration, since the payload was validated before.
    std::optional<PushPullEntry> next() noexcept;

private:
    std::span<const PushPullEntry> outgoing_;
    bool is_decoded_ = false;
    std::uint32_t remaining_ = 0;
    std::uint64_t meta_limit_ = 0;
    Cursor body_;
};

struct Ping {
    std::uint32_t seq = 0;
    ByteView target;
    ByteView source;
    SocketAddress source_addr;
};

struct IndirectPing {
    std::uint32_t seq = 0;
    ByteView target;
    SocketAddress target_addr;
    SocketAddress requester;
    bool nack = false;
};

struct Ack {
    std::uint32_t seq = 0;
};

struct Nack {
    std::uint32_t seq = 0;
};

struct Alive {
    MemberRecord record;
};

struct Suspect {
    std::uint32_t incarnation = 0;
    ByteView member;
    ByteView from;
    std::uint64_t generation = 0;
};

struct Dead {
    std::uint32_t incarnation = 0;
    ByteView member;
    ByteView from;
    std::uint64_t generation = 0;
};

struct PushPullState {
    bool join = false;
    PushPullEntries entries;
};

// The wire type byte of a kind is its index here plus one.
using Message = std::variant<Ping, IndirectPing, Ack, Nack, Alive, Suspect, Dead, PushPullState>;

inline std::uint8_t message_type(const Message& m) noexcept { return static_cast<std::uint8_t>(m.index() + 1); }

constexpr std::size_t kMaxNameBytes = 64;

// Exact sizes, computed without encoding, so callers can pack a packet up
// to its budget before writing a byte.
std::uint64_t address_size(const SocketAddress& a) noexcept;
std::uint64_t byte_string_size(ByteView b) noexcept;
std::uint64_t member_record_size(const MemberRecord& r) noexcept;
std::uint64_t encoded_len(const Message& m) noexcept;
// One message inside a payload: type byte, body length, body.
std::uint64_t framed_message_size(const Message& m) noexcept;
std::uint64_t payload_size(std::span<const Message> messages) noexcept;

void encode_address(Bytes& out, const SocketAddress& a);
void encode_member_record(Bytes& out, const MemberRecord& r);
// Appends a whole payload; checks nothing (the codec checks before sealing).
void encode_messages(Bytes& out, std::span<const Message> messages);

Result<SocketAddress, PacketError> decode_address(Cursor& in) noexcept;
Result<MemberRecord, PacketError> decode_member_record(Cursor& in, std::uint64_t meta_limit) noexcept;

// A message of a type this version does not know is not an error.
struct UnknownType {};
using DecodedMessage = std::variant<Message, UnknownType>;
Result<DecodedMessage, PacketError> decode_message(std::uint8_t type, ByteView body, std::uint64_t meta_limit) noexcept;

// A payload whose every message decoded soundly; iterating it decodes each
// message again from the same bytes, without copying.
class ValidatedPayload {
public:
    ValidatedPayload(ByteView messages, PacketLimits limits, std::uint32_t count, std::uint32_t unknown) noexcept
        : rest_(messages), limits_(limits), count_(count), unknown_(unknown), remaining_(count) {}

    // The bytes after the message count.
    ByteView bytes() const noexcept { return bytes_view_; }
    const PacketLimits& limits() const noexcept { return limits_; }
    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t unknown() const noexcept { return unknown_; }

    // The next message of a known type, or nothing at the end.
    std::optional<Message> next() noexcept;

private:
    Cursor rest_;
    ByteView bytes_view_ = rest_.rest();
    PacketLimits limits_;
    std::uint32_t count_;
    std::uint32_t unknown_;
    std::uint32_t remaining_;
};

Result<ValidatedPayload, PacketError> validate_payload(ByteView payload, const PacketLimits& limits) noexcept;

}  // namespace corvane::proto
