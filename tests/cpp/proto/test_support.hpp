/*
 * Provides hex conversion both ways, constructors for v4 and v6 socket addresses, and an Arena
 * that owns every byte buffer and entry vector the built messages view. record and sample_messages
 * build messages whose names, meta and entry spans point into the Arena, so the Arena must outlive
 * those messages. drain runs a copy of a ValidatedPayload or PushPullEntries to its end. The
 * expect_same functions compare messages field by field, bytes as hex and addresses by
 * same_endpoint.
 */
#pragma once

// Helpers shared by the wire-format tests: hex, owned storage for the views
// that messages hold, and field-by-field comparison of messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/bytes.hpp"
#include "proto/key.hpp"
#include "proto/message.hpp"
#include "proto/packet_error.hpp"
#include "support/keys.hpp"

namespace corvane::proto {

// Readable failures for EXPECT_EQ on errors.
inline void PrintTo(const PacketError& e, std::ostream* os) { *os << e.text(); }
// Lets gtest print a bare kind by its name when an EXPECT_EQ on kinds fails.
inline void PrintTo(PacketErrorKind k, std::ostream* os) { *os << packet_error_name(k); }

}  // namespace corvane::proto

namespace corvane::proto::test_support {

inline Bytes from_hex(std::string_view hex) {
    // Digits and a to f are handled explicitly; any other character goes through the uppercase
    // branch.
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    // Spaces may separate fields for readability.
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits.push_back(c);
    Bytes out;
    // Takes digits two at a time. With an odd number of digits the final lone digit is dropped, so
    // "abc" yields one byte.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>((nibble(digits[i]) << 4) | nibble(digits[i + 1])));
    return out;
}

inline std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        // High nibble first, always two lowercase digits per byte, so 0x0A becomes "0a".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Copies the viewed bytes into a std::string so gtest can compare and print them.
inline std::string str(ByteView b) { return std::string(as_text(b)); }

// Joins the views into one owned buffer in the order given.
inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress::v4({a, b, c, d}, port);
}

// 2001:db8::<last>, port as given.
inline SocketAddress v6(std::uint8_t last, std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0) {
    // Bytes 4 to 14 stay zero; only the last byte varies.
    std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
    ip[15] = last;
    return SocketAddress::v6(ip, port, flow, scope);
}

using test_keys::counting_key;

// Owns the bytes and entry vectors that messages view, with stable addresses.
class Arena {
public:
    // Returns a view into the stored element. emplace_back on a deque never moves existing
    // elements, so earlier views stay valid as more is kept.
    ByteView keep(Bytes b) { return bytes_.emplace_back(std::move(b)); }
    ByteView text(std::string_view s) { return keep(Bytes(s.begin(), s.end())); }
    ByteView filled(std::size_t n, std::uint8_t v) { return keep(Bytes(n, v)); }
    // Same scheme for entry lists, which PushPullEntries can then iterate as an outgoing vector.
    std::span<const PushPullEntry> entries(std::vector<PushPullEntry> e) { return entries_.emplace_back(std::move(e)); }

private:
    std::deque<Bytes> bytes_;
    std::deque<std::vector<PushPullEntry>> entries_;
};

// Names compare as strings and meta as hex so failures print readable values. Addresses use
// same_endpoint, which ignores IPv6 flow info and scope id.
inline void expect_same_record(const MemberRecord& a, const MemberRecord& b) {
    EXPECT_EQ(a.incarnation, b.incarnation);
    EXPECT_EQ(str(a.name), str(b.name));
    EXPECT_TRUE(a.address.same_endpoint(b.address)) << a.address.to_string() << " vs " << b.address.to_string();
    EXPECT_EQ(to_hex(a.meta), to_hex(b.meta));
    EXPECT_EQ(a.version_min, b.version_min);
    EXPECT_EQ(a.version_max, b.version_max);
    EXPECT_EQ(a.generation, b.generation);
}

inline void expect_same_message(const Message& a, const Message& b) {
    // Checks that the alternatives match first, since std::get below would otherwise throw on a
    // mismatch.
    ASSERT_EQ(a.index(), b.index());
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, Ping>) {
                EXPECT_EQ(x.seq, y.seq);
                EXPECT_EQ(str(x.target), str(y.target));
                EXPECT_EQ(str(x.source), str(y.source));
                EXPECT_TRUE(x.source_addr.same_endpoint(y.source_addr));
            } else if constexpr (std::is_same_v<T, IndirectPing>) {
                EXPECT_EQ(x.seq, y.seq);
                EXPECT_EQ(str(x.target), str(y.target));
                EXPECT_TRUE(x.target_addr.same_endpoint(y.target_addr));
                EXPECT_TRUE(x.requester.same_endpoint(y.requester));
                EXPECT_EQ(x.nack, y.nack);
            } else if constexpr (std::is_same_v<T, Ack> || std::is_same_v<T, Nack>) {
                EXPECT_EQ(x.seq, y.seq);
            } else if constexpr (std::is_same_v<T, Alive>) {
                expect_same_record(x.record, y.record);
            } else if constexpr (std::is_same_v<T, Suspect> || std::is_same_v<T, Dead>) {
                EXPECT_EQ(x.incarnation, y.incarnation);
                EXPECT_EQ(str(x.member), str(y.member));
                EXPECT_EQ(str(x.from), str(y.from));
                EXPECT_EQ(x.generation, y.generation);
            } else {
                EXPECT_EQ(x.join, y.join);
                PushPullEntries ea = x.entries;
                PushPullEntries eb = y.entries;
                EXPECT_EQ(ea.count(), eb.count());
                for (std::size_t i = 0;; ++i) {
                    auto na = ea.next();
                    auto nb = eb.next();
                    // Stops at the first index where one list ends before the other.
                    ASSERT_EQ(na.has_value(), nb.has_value()) << "entry " << i;
                    if (!na) break;
                    SCOPED_TRACE("entry " + std::to_string(i));
                    EXPECT_EQ(na->state, nb->state);
                    expect_same_record(na->record, nb->record);
                }
            }
        },
        a);
}

inline void expect_same_messages(std::span<const Message> a, std::span<const Message> b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        expect_same_message(a[i], b[i]);
    }
}

// Takes the payload by value, so the caller's payload is left unconsumed.
inline std::vector<Message> drain(ValidatedPayload payload) {
    std::vector<Message> out;
    while (auto m = payload.next()) out.push_back(*m);
    return out;
}

inline std::vector<PushPullEntry> drain(PushPullEntries entries) {
    std::vector<PushPullEntry> out;
    while (auto e = entries.next()) out.push_back(*e);
    return out;
}

inline MemberRecord record(Arena& arena, std::string_view name, SocketAddress addr, std::size_t meta_len = 0,
                           std::uint64_t generation = 0) {
    MemberRecord r;
    // Fixed incarnation 7 and version range 1 to 2; only the name, address, meta length and
    // generation vary.
    r.incarnation = 7;
    r.name = arena.text(name);
    r.address = addr;
    r.meta = arena.filled(meta_len, 'm');
    r.version_min = 1;
    r.version_max = 2;
    r.generation = generation;
    return r;
}

// Every kind, both address families, metadata on both sides of each varint
// size step, zero and non-zero generations, empty and non-empty entry lists.
inline std::vector<Message> sample_messages(Arena& arena) {
    std::vector<Message> out;
    out.push_back(Ping{1, arena.text("node-b"), arena.text("node-a"), v4(10, 0, 0, 1, 7946)});
    out.push_back(Ping{0xFFFFFFFF, arena.text(std::string(64, 't')), arena.text("\xc3\xa9"), v6(1, 80)});
    out.push_back(IndirectPing{2, arena.text("x"), v4(10, 0, 0, 2, 1), v6(2, 2), true});
    out.push_back(IndirectPing{3, arena.text("y"), v6(3, 65535), v4(192, 168, 1, 1, 0), false});
    out.push_back(Ack{0});
    out.push_back(Nack{0x01020304});
    // 127/128 and 16383/16384 fall on either side of the one-to-two and two-to-three byte steps of
    // the meta length varint.
    for (std::size_t meta :
         {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{16383}, std::size_t{16384}}) {
        out.push_back(Alive{record(arena, "alive", v4(1, 2, 3, 4, 5), meta, 0)});
        out.push_back(Alive{record(arena, "alive6", v6(9, 6), meta, 0x0102030405060708ull)});
    }
    out.push_back(Suspect{5, arena.text("m"), arena.text("f"), 0});
    out.push_back(Suspect{6, arena.text("member"), arena.text("from"), 1});
    out.push_back(Dead{7, arena.text("m"), arena.text("f"), 0});
    out.push_back(Dead{8, arena.text("d"), arena.text("e"), ~std::uint64_t{0}});
    // An empty entry list, then one entry for each of Alive, Suspect, Dead and Left, across both
    // address families.
    out.push_back(PushPullState{false, PushPullEntries(arena.entries({}))});
    out.push_back(PushPullState{true, PushPullEntries(arena.entries({
                                          {MemberState::Alive, record(arena, "a", v4(10, 0, 0, 1, 1))},
                                          {MemberState::Suspect, record(arena, "b", v6(1, 2), 5, 99)},
                                          // An entry above 127 bytes, so its length varint takes two.
                                          {MemberState::Dead, record(arena, "c", v4(10, 0, 0, 3, 3), 200)},
                                          {MemberState::Left, record(arena, "d", v6(4, 4), 0, 1)},
                                      }))});
    return out;
}

}  // namespace corvane::proto::test_support
