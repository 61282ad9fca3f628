/*
 * Pins the name and display text of each PacketErrorKind. Each one is checked through name() and
 * text() on a PacketError and through the free packet_error_name on its kind. Kinds that carry a
 * value are written as a braced kind-and-value pair, and that value appears in their text.
 */
#include "proto/packet_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::proto {
namespace {

// The texts reach logs and the Python layer's messages verbatim.
TEST(PacketError, DisplayTextsAndNames) {
    using K = PacketErrorKind;
    // One expected rendering: the error, its name, and its full display text.
    struct Case {
        PacketError error;
        const char* name;
        const char* text;
    };
    // A version value is written in decimal, from 0 up to 255. A key id is written as eight
    // lowercase hex digits padded with zeros, so 0 gives 00000000 and 0x0A0B0C0D gives 0a0b0c0d.
    const Case cases[] = {
        {K::TooLarge, "TooLarge", "packet exceeds the size limit"},
        {K::Truncated, "Truncated", "input ended early"},
        {K::BadMagic, "BadMagic", "bad magic"},
        {{K::UnsupportedVersion, 2}, "UnsupportedVersion", "unsupported wire version 2"},
        {{K::UnsupportedVersion, 0}, "UnsupportedVersion", "unsupported wire version 0"},
        {{K::UnsupportedVersion, 255}, "UnsupportedVersion", "unsupported wire version 255"},
        {K::ReservedFlags, "ReservedFlags", "reserved flag bits set"},
        {K::KindMismatch, "KindMismatch", "datagram/stream flag mismatch"},
        {K::ModeMismatch, "ModeMismatch", "encrypted/plaintext mismatch"},
        {K::LabelMismatch, "LabelMismatch", "cluster label hash mismatch"},
        {{K::UnknownKeyId, 0}, "UnknownKeyId", "no key with id 00000000"},
        {{K::UnknownKeyId, 0x0A0B0C0D}, "UnknownKeyId", "no key with id 0a0b0c0d"},
        {{K::UnknownKeyId, 0xDEADBEEF}, "UnknownKeyId", "no key with id deadbeef"},
        {K::AuthFailed, "AuthFailed", "authentication failed"},
        {K::MalformedVarint, "MalformedVarint", "malformed varint"},
        {K::LengthOverrun, "LengthOverrun", "length exceeds remaining input"},
        {K::NoMessages, "NoMessages", "payload holds no messages"},
        {K::TrailingBytes, "TrailingBytes", "trailing bytes after last message"},
        {K::InvalidNodeId, "InvalidNodeId", "invalid node id"},
        {K::InvalidAddress, "InvalidAddress", "invalid address"},
        {K::InvalidMemberState, "InvalidMemberState", "invalid member state"},
        {K::InvalidBoolean, "InvalidBoolean", "invalid boolean"},
        {K::InvalidVersionRange, "InvalidVersionRange", "invalid version range"},
        {K::MetadataTooLarge, "MetadataTooLarge", "metadata too large"},
        {K::MalformedMeta, "MalformedMeta", "malformed metadata tags"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.name(), c.name);
        // The name depends on the kind alone. The three UnsupportedVersion cases carry different
        // values but all map to the same name.
        EXPECT_EQ(packet_error_name(c.error.kind), c.name);
    }
}

}  // namespace
}  // namespace corvane::proto
