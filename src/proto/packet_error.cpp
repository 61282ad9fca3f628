/*
 * Maps each PacketErrorKind to a short name and a readable text through one table indexed by the
 * enum's numeric value; text() appends the carried value for the two kinds that have one.
 */
#include "packet_error.hpp"

#include <array>

#include "key.hpp"

namespace corvane::proto {

namespace {

struct ErrorInfo {
    std::string_view name;
    std::string_view text;
};

// Entry i describes the enumerator whose value is i, so rows must stay in PacketErrorKind's order;
// there are 21 of each.
constexpr std::array<ErrorInfo, 21> kErrors{{
    {"TooLarge", "packet exceeds the size limit"},
    {"Truncated", "input ended early"},
    {"BadMagic", "bad magic"},
    {"UnsupportedVersion", "unsupported wire version "},
    {"ReservedFlags", "reserved flag bits set"},
    {"KindMismatch", "datagram/stream flag mismatch"},
    {"ModeMismatch", "encrypted/plaintext mismatch"},
    {"LabelMismatch", "cluster label hash mismatch"},
    {"UnknownKeyId", "no key with id "},
    {"AuthFailed", "authentication failed"},
    {"MalformedVarint", "malformed varint"},
    {"LengthOverrun", "length exceeds remaining input"},
    {"NoMessages", "payload holds no messages"},
    {"TrailingBytes", "trailing bytes after last message"},
    {"InvalidNodeId", "invalid node id"},
    {"InvalidAddress", "invalid address"},
    {"InvalidMemberState", "invalid member state"},
    {"InvalidBoolean", "invalid boolean"},
    {"InvalidVersionRange", "invalid version range"},
    {"MetadataTooLarge", "metadata too large"},
    {"MalformedMeta", "malformed metadata tags"},
}};

}  // namespace

std::string_view packet_error_name(PacketErrorKind kind) noexcept {
    return kErrors[static_cast<std::size_t>(kind)].name;
}

std::string_view PacketError::name() const noexcept { return packet_error_name(kind); }

std::string PacketError::text() const {
    std::string out(kErrors[static_cast<std::size_t>(kind)].text);
    // The UnsupportedVersion and UnknownKeyId texts end in a space because the version number or
    // formatted key id is appended here; for example, version 3 gives "unsupported wire version
    // 3".
    if (kind == PacketErrorKind::UnsupportedVersion) out += std::to_string(value);
    if (kind == PacketErrorKind::UnknownKeyId) out += format_key_id(value);
    return out;
}

}  // namespace corvane::proto
