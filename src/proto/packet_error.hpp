#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::proto {

enum class PacketErrorKind : std::uint8_t {
    TooLarge,
    Truncated,
    BadMagic,
    UnsupportedVersion,
    ReservedFlags,
    KindMismatch,
    ModeMismatch,
    LabelMismatch,
    UnknownKeyId,
    AuthFailed,
    MalformedVarint,
    LengthOverrun,
    NoMessages,
    TrailingBytes,
    InvalidNodeId,
    InvalidAddress,
    InvalidMemberState,
    InvalidBoolean,
    InvalidVersionRange,
    MetadataTooLarge,
    MalformedMeta,
};

// Why a packet or payload was rejected. `value` holds the version byte of
// UnsupportedVersion and the key id of UnknownKeyId, and is 0 otherwise.
struct PacketError {
    PacketErrorKind kind;
    std::uint32_t value = 0;

    PacketError(PacketErrorKind k, std::uint32_t v = 0) noexcept : kind(k), value(v) {}

    std::string text() const;
    std::string_view name() const noexcept;
    bool operator==(const PacketError&) const = default;
};

std::string_view packet_error_name(PacketErrorKind kind) noexcept;

}  // namespace corvane::proto
