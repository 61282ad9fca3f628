// Runs every case of the shared wire vectors through the real proto code.
//
// The folder comes from CORVANE_WIRE_VECTORS, else the repository's copy. Each
// *.json file there is an array of cases; each case names an op, its inputs
// and what the code must produce. A case fails on any difference, and so does
// a case whose op this harness does not know, so that new vectors can never
// pass by being skipped.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/address.hpp"
#include "proto/bytes.hpp"
#include "proto/codec.hpp"
#include "proto/cursor.hpp"
#include "proto/frame.hpp"
#include "proto/key.hpp"
#include "proto/key_text.hpp"
#include "proto/keyring.hpp"
#include "proto/message.hpp"
#include "proto/meta_tags.hpp"
#include "proto/result.hpp"
#include "proto/varint.hpp"

namespace {

using nlohmann::json;
using namespace corvane;
using namespace corvane::proto;

// Runs JSON test vectors through the proto library and reports every way the produced values
// differ from what each case expects. main sorts the *.json files of the chosen folder, load
// parses each into an array of cases, and run_case finds the case's op in kOps and hands the
// handler the case and its "expect" object. Handlers build library inputs with the read_* helpers,
// which throw BadCase on a malformed case, and keep the text and bytes that messages point into in
// an Arena that outlives those messages. Each handler settles success or error through
// expect_success before comparing result fields, and records every difference in a Diffs, so one
// run reports all mismatches of a case. The process exits 0 only when at least one case ran, every
// case passed and every file could be read.
constexpr PacketLimits kDefaultLimits{1400, 8388608, 512};

// A case the harness cannot read: a fault in the vectors, not in the code.
struct BadCase : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Merges several lambdas into one callable, so that std::visit in check_message picks the lambda
// whose parameter matches the active Message alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide: Overloaded{lambda1, lambda2, ...} takes F... from the lambdas' own types, which
// cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------
// Reading case fields

Bytes from_hex(std::string_view hex) {
    // Takes upper- or lower-case digits. Any other character throws BadCase quoting at most the
    // first 40 characters of the whole string, so a long bad payload does not flood the report.
    auto nibble = [&](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw BadCase("bad hex digit in \"" + std::string(hex.substr(0, 40)) + "\"");
    };
    // Rejected before the loop so that hex[i + 1] always exists; an empty string yields empty
    // Bytes.
    if (hex.size() % 2 != 0) throw BadCase("odd-length hex");
    Bytes out;
    out.reserve(hex.size() / 2);
    // Two digits make one byte, high nibble first: "A1" gives 0xA << 4 | 0x1 = 0xA1.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Always lower case, two digits per byte, so from_hex(to_hex(b)) gives b back.
std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // Byte 0x3C gives '3' from b >> 4, then 'c' from b & 0xf.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

// Every read_* helper goes through here, so a missing field, or an object that is not an object at
// all, is reported as an unreadable case instead of as a json exception.
const json& field(const json& obj, const char* name) {
    if (!obj.is_object() || !obj.contains(name)) throw BadCase(std::string("missing field \"") + name + "\"");
    return obj.at(name);
}

// T defaults to 64 bits. Negative numbers and floats such as 5.0 fail is_number_unsigned; a value
// above T's maximum is refused instead of truncated, so 300 read as std::uint8_t throws rather
// than becoming 44.
template <class T = std::uint64_t>
T read_uint(const json& obj, const char* name) {
    const json& j = field(obj, name);
    if (!j.is_number_unsigned()) throw BadCase(std::string("field \"") + name + "\" is not an unsigned integer");
    const auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) throw BadCase(std::string("field \"") + name + "\" is out of range");
    return static_cast<T>(v);
}

std::string read_string(const json& obj, const char* name) {
    const json& j = field(obj, name);
    if (!j.is_string()) throw BadCase(std::string("field \"") + name + "\" is not a string");
    return j.get<std::string>();
}

bool read_bool(const json& obj, const char* name) {
    const json& j = field(obj, name);
    if (!j.is_boolean()) throw BadCase(std::string("field \"") + name + "\" is not a boolean");
    return j.get<bool>();
}

Bytes read_hex(const json& obj, const char* name) { return from_hex(read_string(obj, name)); }

const json& read_array(const json& obj, const char* name) {
    const json& j = field(obj, name);
    if (!j.is_array()) throw BadCase(std::string("field \"") + name + "\" is not an array");
    return j;
}

// An address the library refuses to parse is a fault in the vector, not a result to compare.
SocketAddress parse_address(const std::string& text) {
    auto a = SocketAddress::parse(text);
    if (!a) throw BadCase("SocketAddress::parse refuses \"" + text + "\"");
    return *a;
}

// The hex must decode to exactly kKeySize bytes, which the fixed-extent span below then requires.
Key key_from_hex(const std::string& hex) {
    const Bytes b = from_hex(hex);
    if (b.size() != kKeySize) throw BadCase("a key is not 32 bytes");
    return Key(std::span<const std::uint8_t, kKeySize>(b.data(), kKeySize));
}

// Cases without "limits" use kDefaultLimits; a "limits" object given must carry all three of
// datagram, stream and meta.
PacketLimits limits_of(const json& c) {
    if (!c.contains("limits")) return kDefaultLimits;
    const json& l = c.at("limits");
    return {read_uint(l, "datagram"), read_uint(l, "stream"), read_uint(l, "meta")};
}

// Only "datagram" and "stream" are known; anything else makes the case unreadable.
PacketKind kind_of(const json& c) {
    const std::string kind = read_string(c, "kind");
    if (kind == "datagram") return PacketKind::Datagram;
    if (kind == "stream") return PacketKind::Stream;
    throw BadCase("unknown kind \"" + kind + "\"");
}

// ---------------------------------------------------------------------------
// Names of the library's errors, as the vectors spell them

std::string_view error_name(KeyTextError e) {
    // The spelling returned must match the vectors' "error" strings exactly; "?" is reached only
    // for a value outside the named enumerators and then shows up as a mismatch.
    switch (e) {
        case KeyTextError::BadText:
            return "BadText";
        case KeyTextError::WrongLength:
            return "WrongLength";
    }
    return "?";
}

std::string_view error_name(SealError e) {
    switch (e) {
        case SealError::TooLarge:
            return "TooLarge";
        case SealError::NoMessages:
            return "NoMessages";
        case SealError::MetadataTooLarge:
            return "MetadataTooLarge";
        case SealError::InvalidVersionRange:
            return "InvalidVersionRange";
    }
    return "?";
}

std::string_view error_name(KeyringOpError e) {
    switch (e) {
        case KeyringOpError::NotEncrypted:
            return "NotEncrypted";
        case KeyringOpError::NotInstalled:
            return "NotInstalled";
        case KeyringOpError::InUse:
            return "InUse";
        case KeyringOpError::LastKey:
            return "LastKey";
    }
    return "?";
}

std::string_view error_name(CodecError e) {
    switch (e) {
        case CodecError::LabelTooLong:
            return "LabelTooLong";
        case CodecError::LimitTooSmall:
            return "LimitTooSmall";
    }
    return "?";
}

// A PacketError is shown with both its name and its text, so a wrong-text failure is visible in
// the report.
std::string describe(const PacketError& e) { return std::string(e.name()) + " (\"" + e.text() + "\")"; }

// Every other error enum is described by its name alone, through the error_name overloads above.
template <class E>
std::string describe(const E& e) {
    return std::string(error_name(e));
}

// ---------------------------------------------------------------------------
// Building library values from the cases

// Owns the bytes and entry lists that messages built from JSON point into;
// deques never move what they already hold.
class Arena {
public:
    // The returned view points into the Bytes stored in blobs_, so it stays valid for as long as
    // this Arena lives; each handler declares its Arena before the messages it builds.
    ByteView keep(Bytes bytes) { return blobs_.emplace_back(std::move(bytes)); }
    ByteView keep_text(const std::string& text) { return keep(Bytes(text.begin(), text.end())); }
    std::span<const PushPullEntry> keep(std::vector<PushPullEntry> entries) {
        return entry_lists_.emplace_back(std::move(entries));
    }

private:
    // Holds names, addresses' texts, meta and other bytes of the messages built for one case.
    std::deque<Bytes> blobs_;
    std::deque<std::vector<PushPullEntry>> entry_lists_;
};

// Accepts the numbers 0 to 3 and casts them straight to MemberState; 4 or more makes the case
// unreadable.
MemberState state_from_json(const json& j) {
    const auto s = read_uint<std::uint8_t>(j, "state");
    if (s > 3) throw BadCase("member state above 3");
    return static_cast<MemberState>(s);
}

// Name and meta are copied into the arena, since MemberRecord only holds views; incarnation must
// fit 32 bits and both version fields 8 bits.
MemberRecord record_from_json(const json& j, Arena& arena) {
    return {
        .incarnation = read_uint<std::uint32_t>(j, "incarnation"),
        .name = arena.keep_text(read_string(j, "name")),
        .address = parse_address(read_string(j, "address")),
        .meta = arena.keep(read_hex(j, "meta")),
        .version_min = read_uint<std::uint8_t>(j, "version_min"),
        .version_max = read_uint<std::uint8_t>(j, "version_max"),
        .generation = read_uint(j, "generation"),
    };
}

// Suspect and Dead share this builder and check_rumour because both carry the same four fields.
template <class M>
M rumour_from_json(const json& j, Arena& arena) {
    return {
        .incarnation = read_uint<std::uint32_t>(j, "incarnation"),
        .member = arena.keep_text(read_string(j, "member")),
        .from = arena.keep_text(read_string(j, "from")),
        .generation = read_uint(j, "generation"),
    };
}

// Each type name selects which fields are read; an unknown type makes the case unreadable rather
// than skipping the message.
Message message_from_json(const json& j, Arena& arena) {
    const std::string type = read_string(j, "type");
    if (type == "Ping")
        return Ping{
            .seq = read_uint<std::uint32_t>(j, "seq"),
            .target = arena.keep_text(read_string(j, "target")),
            .source = arena.keep_text(read_string(j, "source")),
            .source_addr = parse_address(read_string(j, "source_addr")),
        };
    if (type == "IndirectPing")
        return IndirectPing{
            .seq = read_uint<std::uint32_t>(j, "seq"),
            .target = arena.keep_text(read_string(j, "target")),
            .target_addr = parse_address(read_string(j, "target_addr")),
            .requester = parse_address(read_string(j, "requester")),
            .nack = read_bool(j, "nack"),
        };
    if (type == "Ack") return Ack{.seq = read_uint<std::uint32_t>(j, "seq")};
    if (type == "Nack") return Nack{.seq = read_uint<std::uint32_t>(j, "seq")};
    if (type == "Alive") return Alive{.record = record_from_json(field(j, "record"), arena)};
    if (type == "Suspect") return rumour_from_json<Suspect>(j, arena);
    if (type == "Dead") return rumour_from_json<Dead>(j, arena);
    // The entry list is moved into the arena first, so the PushPullEntries view built over it
    // outlives this function.
    if (type == "PushPullState") {
        std::vector<PushPullEntry> entries;
        for (const json& e : read_array(j, "entries"))
            entries.push_back({.state = state_from_json(e), .record = record_from_json(field(e, "record"), arena)});
        return PushPullState{.join = read_bool(j, "join"), .entries = PushPullEntries(arena.keep(std::move(entries)))};
    }
    throw BadCase("unknown message type \"" + type + "\"");
}

// Message order in the output follows the JSON array order.
std::vector<Message> messages_from_json(const json& array, Arena& arena) {
    std::vector<Message> out;
    for (const json& m : array) out.push_back(message_from_json(m, arena));
    return out;
}

// "label" is optional and empty when absent; "keys" is required, where null means no keyring and
// otherwise a non-empty array of hex keys is needed.
Codec codec_from(const json& c) {
    const std::string label = c.contains("label") ? read_string(c, "label") : std::string();
    const json& keys = field(c, "keys");
    std::optional<Keyring> keyring;
    if (!keys.is_null()) {
        if (!keys.is_array() || keys.empty()) throw BadCase("\"keys\" is neither null nor a non-empty array");
        std::vector<Key> ring;
        // A key entry that is not a string throws a json exception, which run_case reports as an
        // exception rather than an unreadable case.
        for (const json& k : keys) ring.push_back(key_from_hex(k.get<std::string>()));
        keyring.emplace(std::move(ring));
    }
    auto codec = Codec::create(proto::as_bytes(label), limits_of(c), std::move(keyring));
    // Thrown as runtime_error, not BadCase: refusing settings the vectors treat as valid is
    // counted against the code.
    if (!codec) throw std::runtime_error("Codec::create refuses valid settings: " + describe(codec.error()));
    return std::move(codec).value();
}

// ---------------------------------------------------------------------------
// Comparing what the code produced with what the case expects

class Diffs {
public:
    // Items keep the order in which checks ran, which is the order the report prints them.
    void add(std::string what) { items_.push_back(std::move(what)); }
    // Each entry names the path of the value, e.g. "messages[2].seq: expected 7, got 8".
    void mismatch(const std::string& path, const std::string& expected, const std::string& got) {
        add(path + ": expected " + expected + ", got " + got);
    }
    bool empty() const noexcept { return items_.empty(); }
    const std::vector<std::string>& items() const noexcept { return items_; }

private:
    std::vector<std::string> items_;
};

// Escapes control bytes, DEL, the double quote and the backslash as \xHH, so a newline shows as
// \x0a; bytes of 0x80 and above are copied unchanged.
std::string quote(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f || ch == '"' || ch == '\\') {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 0xf];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Compact dump with invalid UTF-8 replaced rather than thrown on, cut to 240 characters plus "..."
// to keep report lines short.
std::string show(const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    if (s.size() > 240) s = s.substr(0, 240) + "...";
    return s;
}

// Both sides are widened to 64 bits, so fields of any narrower width compare with this one
// function.
void check_num(Diffs& d, const std::string& path, std::uint64_t expected, std::uint64_t got) {
    if (expected != got) d.mismatch(path, std::to_string(expected), std::to_string(got));
}

void check_bool(Diffs& d, const std::string& path, bool expected, bool got) {
    if (expected != got) d.mismatch(path, expected ? "true" : "false", got ? "true" : "false");
}

void check_text(Diffs& d, const std::string& path, std::string_view expected, std::string_view got) {
    if (expected != got) d.mismatch(path, quote(expected), quote(got));
}

// Uses json equality, so number types, array order and element counts all have to agree.
void check_json(Diffs& d, const std::string& path, const json& expected, const json& got) {
    if (expected != got) d.mismatch(path, show(expected), show(got));
}

// Long byte strings are shown around their first difference.
void check_hex(Diffs& d, const std::string& path, ByteView expected, ByteView got) {
    // Identical bytes add nothing; when both sides are at most 32 bytes they are shown in full.
    if (bytes_equal(expected, got)) return;
    constexpr std::size_t kShort = 32;
    if (expected.size() <= kShort && got.size() <= kShort) {
        d.mismatch(path, to_hex(expected) + " (hex)", to_hex(got) + " (hex)");
        return;
    }
    // at ends at the first differing byte, or at the shorter length when one side is a prefix of
    // the other.
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    // Up to 16 bytes from at, with "..." when more follow: for 40 bytes and at = 35 it shows bytes
    // 35 to 39 and no "..."; a side that already ended at at shows "<end>".
    auto window = [&](ByteView b) {
        if (at >= b.size()) return std::string("<end>");
        const std::size_t n = std::min<std::size_t>(16, b.size() - at);
        return to_hex(b.subspan(at, n)) + (at + n < b.size() ? "..." : "");
    };
    d.add(path + ": " + std::to_string(expected.size()) + " bytes expected, " + std::to_string(got.size()) +
          " got; first difference at byte " + std::to_string(at) + ": expected " + window(expected) + ", got " +
          window(got));
}

// Lets a freshly read Bytes be passed directly; it forwards to the ByteView version.
void check_hex(Diffs& d, const std::string& path, const Bytes& expected, ByteView got) {
    check_hex(d, path, ByteView(expected), got);
}

// Parsed addresses are compared, so that the text form of the vectors and of
// the code need not agree character for character.
void check_address(Diffs& d, const std::string& path, const std::string& expected, const SocketAddress& got) {
    // The expected text is parsed too, so an unparseable address in the vector throws BadCase
    // here.
    if (parse_address(expected) == got) return;
    std::string shown = got.to_string();
    // Flow info and scope are appended only when either is nonzero, so the reported value includes
    // them.
    if (got.flow_info != 0 || got.scope_id != 0)
        shown += " (flow " + std::to_string(got.flow_info) + ", scope " + std::to_string(got.scope_id) + ")";
    d.mismatch(path, expected, shown);
}

// Every field is checked even after one differs, so a single wrong record yields one line per
// wrong field.
void check_record(Diffs& d, const std::string& path, const json& want, const MemberRecord& got) {
    check_num(d, path + ".incarnation", read_uint<std::uint32_t>(want, "incarnation"), got.incarnation);
    check_text(d, path + ".name", read_string(want, "name"), as_text(got.name));
    check_address(d, path + ".address", read_string(want, "address"), got.address);
    check_hex(d, path + ".meta", read_hex(want, "meta"), got.meta);
    check_num(d, path + ".version_min", read_uint<std::uint8_t>(want, "version_min"), got.version_min);
    check_num(d, path + ".version_max", read_uint<std::uint8_t>(want, "version_max"), got.version_max);
    check_num(d, path + ".generation", read_uint(want, "generation"), got.generation);
}

// Takes a copy: iterating the entries consumes them.
void check_entries(Diffs& d, const std::string& path, const json& want, PushPullEntries entries) {
    // The count is taken before iterating; next() lowers it as entries are consumed, so it should
    // read 0 once next() ends.
    const std::uint32_t announced = entries.count();
    std::vector<PushPullEntry> got;
    while (auto e = entries.next()) {
        // Stops a next() that keeps returning entries beyond the announced count, which would
        // otherwise loop without end.
        if (got.size() == announced) {
            d.add(path + ": next() gives more entries than the " + std::to_string(announced) + " announced");
            break;
        }
        got.push_back(*e);
    }
    if (entries.count() != 0)
        d.add(path + ": next() ended with " + std::to_string(entries.count()) + " entries still counted");
    // The sizes are compared first, then only the common prefix field by field, so extra or
    // missing entries are reported once.
    check_num(d, path + ".size", want.size(), got.size());
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        // The state is compared as its number, matching how the vectors write it.
        check_num(d, at + ".state", read_uint<std::uint8_t>(want[i], "state"), static_cast<std::uint8_t>(got[i].state));
        check_record(d, at + ".record", field(want[i], "record"), got[i].record);
    }
}

template <class M>
void check_rumour(Diffs& d, const std::string& path, const json& want, const M& got) {
    check_num(d, path + ".incarnation", read_uint<std::uint32_t>(want, "incarnation"), got.incarnation);
    check_text(d, path + ".member", read_string(want, "member"), as_text(got.member));
    check_text(d, path + ".from", read_string(want, "from"), as_text(got.from));
    check_num(d, path + ".generation", read_uint(want, "generation"), got.generation);
}

// Indexed by got.index(), so the names must follow the order of the alternatives in Message.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kMessageTypeNames = {
    "Ping", "IndirectPing", "Ack", "Nack", "Alive", "Suspect", "Dead", "PushPullState"};

void check_message(Diffs& d, const std::string& path, const json& want, const Message& got) {
    const std::string want_type = read_string(want, "type");
    const std::string_view got_type = kMessageTypeNames[got.index()];
    // With different types the fields do not correspond, so only the type mismatch is reported.
    if (want_type != got_type) {
        d.mismatch(path + ".type", want_type, std::string(got_type));
        return;
    }
    // Each lambda reads only the expected fields of its own message type.
    std::visit(Overloaded{
                   [&](const Ping& m) {
                       check_num(d, path + ".seq", read_uint<std::uint32_t>(want, "seq"), m.seq);
                       check_text(d, path + ".target", read_string(want, "target"), as_text(m.target));
                       check_text(d, path + ".source", read_string(want, "source"), as_text(m.source));
                       check_address(d, path + ".source_addr", read_string(want, "source_addr"), m.source_addr);
                   },
                   [&](const IndirectPing& m) {
                       check_num(d, path + ".seq", read_uint<std::uint32_t>(want, "seq"), m.seq);
                       check_text(d, path + ".target", read_string(want, "target"), as_text(m.target));
                       check_address(d, path + ".target_addr", read_string(want, "target_addr"), m.target_addr);
                       check_address(d, path + ".requester", read_string(want, "requester"), m.requester);
                       check_bool(d, path + ".nack", read_bool(want, "nack"), m.nack);
                   },
                   [&](const Ack& m) { check_num(d, path + ".seq", read_uint<std::uint32_t>(want, "seq"), m.seq); },
                   [&](const Nack& m) { check_num(d, path + ".seq", read_uint<std::uint32_t>(want, "seq"), m.seq); },
                   [&](const Alive& m) { check_record(d, path + ".record", field(want, "record"), m.record); },
                   [&](const Suspect& m) { check_rumour(d, path, want, m); },
                   [&](const Dead& m) { check_rumour(d, path, want, m); },
                   [&](const PushPullState& m) {
                       check_bool(d, path + ".join", read_bool(want, "join"), m.join);
                       check_entries(d, path + ".entries", read_array(want, "entries"), m.entries);
                   },
               },
               got);
}

// Compares count, unknown and the decoded messages of a validated payload.
void check_payload(Diffs& d, const json& want, ValidatedPayload payload) {
    // count and unknown are read before iteration; unknown is compared as a number only.
    check_num(d, "count", read_uint<std::uint32_t>(want, "count"), payload.count());
    check_num(d, "unknown", read_uint<std::uint32_t>(want, "unknown"), payload.unknown());
    std::vector<Message> got;
    // The guard stops a next() that yields more messages than the payload's count.
    while (auto m = payload.next()) {
        if (got.size() == payload.count()) {
            d.add("next() gives more messages than the count");
            break;
        }
        got.push_back(std::move(*m));
    }
    const json& messages = read_array(want, "messages");
    check_num(d, "messages.size", messages.size(), got.size());
    for (std::size_t i = 0; i < std::min(messages.size(), got.size()); ++i)
        check_message(d, "messages[" + std::to_string(i) + "]", messages[i], got[i]);
}

// The name must match first; text, version and key_id are compared only when the case gives them,
// and version and key_id both come from the same value field.
void check_error(Diffs& d, const json& want, const PacketError& got) {
    const std::string name = read_string(want, "error");
    if (name != got.name()) {
        d.mismatch("error", name, describe(got));
        return;
    }
    if (want.contains("text")) check_text(d, "text", read_string(want, "text"), got.text());
    if (want.contains("version")) check_num(d, "version", read_uint<std::uint32_t>(want, "version"), got.value);
    // The key id is compared in its formatted text, as the vectors write it.
    if (want.contains("key_id")) check_text(d, "key_id", read_string(want, "key_id"), format_key_id(got.value));
}

// Errors of the other enums are compared by their spelled name only.
template <class E>
void check_error(Diffs& d, const json& want, const E& got) {
    check_text(d, "error", read_string(want, "error"), error_name(got));
}

// Result and Status both become a pointer that is null on success, so expect_success takes a
// single shape.
template <class T, class E>
const E* error_of(const Result<T, E>& r) {
    return r.ok() ? nullptr : &r.error();
}

template <class E>
const E* error_of(const Status<E>& s) {
    return s.ok() ? nullptr : &s.error();
}

// Settles the error side of an expectation; true when the code succeeded as
// expected and the result fields are still to be compared.
template <class E>
bool expect_success(Diffs& d, const json& want, const E* got_error) {
    // Four outcomes: error wanted but success got, success wanted but error got, both errors
    // (their details compared), or both successes, which alone returns true.
    const bool want_error = want.contains("error");
    if (want_error && got_error == nullptr) {
        d.add("expected error " + read_string(want, "error") + ", got success");
        return false;
    }
    if (!want_error && got_error != nullptr) {
        d.add("unexpected error " + describe(*got_error));
        return false;
    }
    if (want_error) check_error(d, want, *got_error);
    return !want_error;
}

// ---------------------------------------------------------------------------
// The ops

using Handler = void (*)(const json& c, const json& want, Diffs& d);

// len is how many bytes the read consumed: three input bytes with one left over give len 2.
void op_varint_read(const json& c, const json& want, Diffs& d) {
    const Bytes in = read_hex(c, "bytes");
    Cursor cursor{ByteView(in)};
    const auto value = read_varint(cursor);
    if (!expect_success(d, want, error_of(value))) return;
    check_num(d, "value", read_uint<std::uint32_t>(want, "value"), *value);
    check_num(d, "len", read_uint(want, "len"), in.size() - cursor.remaining());
}

// The value must fit 32 bits; the written bytes must match exactly.
void op_varint_write(const json& c, const json& want, Diffs& d) {
    Bytes out;
    write_varint(out, read_uint<std::uint32_t>(c, "value"));
    check_hex(d, "bytes", read_hex(want, "bytes"), out);
}

// Compares encoded_len of a single message with the expected length.
void op_encoded_len(const json& c, const json& want, Diffs& d) {
    Arena arena;
    const Message m = message_from_json(field(c, "message"), arena);
    check_num(d, "len", read_uint(want, "len"), encoded_len(m));
}

// Checks both the exact encoded bytes and that payload_size agrees with the number of bytes
// written.
void op_payload_encode(const json& c, const json& want, Diffs& d) {
    Arena arena;
    const std::vector<Message> messages = messages_from_json(read_array(c, "messages"), arena);
    Bytes out;
    encode_messages(out, messages);
    check_hex(d, "payload", read_hex(want, "payload"), out);
    // The size packers budget with must be the size written.
    check_num(d, "payload_size()", out.size(), payload_size(messages));
}

// Limits come from the case or the defaults, since validation depends on them.
void op_payload_validate(const json& c, const json& want, Diffs& d) {
    const Bytes payload = read_hex(c, "payload");
    const auto validated = validate_payload(payload, limits_of(c));
    if (!expect_success(d, want, error_of(validated))) return;
    check_payload(d, want, *validated);
}

// packet is not const because open may rewrite it in place.
void op_packet_open(const json& c, const json& want, Diffs& d) {
    const Codec codec = codec_from(c);
    Bytes packet = read_hex(c, "packet");
    const auto opened = codec.open(kind_of(c), packet);
    if (!expect_success(d, want, error_of(opened))) return;
    // Guards the subspans below, which would run past the buffer for a packet shorter than the
    // codec's overhead.
    if (packet.size() < codec.overhead()) {
        d.add("opened a packet shorter than its header: " + std::to_string(packet.size()) + " bytes");
        return;
    }
    // Sealed packets were decrypted in place, so the cleartext sits between
    // header and tag.
    const ByteView cleartext = codec.encrypted()
                                   ? ByteView(packet).subspan(kSealedHeaderSize, packet.size() - kSealedOverhead)
                                   : ByteView(packet).subspan(kPlainHeaderSize);
    // Both the cleartext bytes and the decoded messages are compared.
    check_hex(d, "payload", read_hex(want, "payload"), cleartext);
    check_payload(d, want, *opened);
}

// The nonce comes from the case, so sealing gives the same bytes on every run.
void op_packet_seal(const json& c, const json& want, Diffs& d) {
    const Codec codec = codec_from(c);
    Arena arena;
    const std::vector<Message> messages = messages_from_json(read_array(c, "messages"), arena);
    const Bytes nonce_bytes = read_hex(c, "nonce");
    // Checked against kNonceSize before copying, so std::copy cannot overrun the Nonce.
    if (nonce_bytes.size() != kNonceSize) throw BadCase("nonce is not 24 bytes");
    Nonce nonce;
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    Bytes out;
    const auto sealed = codec.seal(kind_of(c), messages, nonce, out);
    // A failed seal must leave the output empty; any bytes written are reported even if the
    // expected error matches.
    if (!sealed.ok() && !out.empty())
        d.add("seal failed but wrote " + std::to_string(out.size()) + " bytes to the output");
    if (!expect_success(d, want, error_of(sealed))) return;
    check_hex(d, "packet", read_hex(want, "packet"), out);
}

// Only success or error is checked; a success case must say "ok": true, or the check fails.
void op_peek_stream_header(const json& c, const json& want, Diffs& d) {
    const Codec codec = codec_from(c);
    const Bytes bytes = read_hex(c, "bytes");
    const auto peeked = peek_stream_header(codec.key_view(), kind_of(c), bytes);
    if (!expect_success(d, want, error_of(peeked))) return;
    check_bool(d, "ok", read_bool(want, "ok"), true);
}

// On success the parsed key's bytes are compared with the expected hex.
void op_key_text_parse(const json& c, const json& want, Diffs& d) {
    const auto key = parse_key_text(read_string(c, "text"));
    if (!expect_success(d, want, error_of(key))) return;
    check_hex(d, "key", read_hex(want, "key"), key->bytes());
}

// Encoding works on a key built from hex; the text is compared exactly.
void op_key_text_encode(const json& c, const json& want, Diffs& d) {
    const KeyText text = encode_key_text(key_from_hex(read_string(c, "key")));
    check_text(d, "text", read_string(want, "text"), text.view());
}

// The expected id is the formatted text of key_id for that key.
void op_key_id(const json& c, const json& want, Diffs& d) {
    check_text(d, "id", read_string(want, "id"), format_key_id(key_id(key_from_hex(read_string(c, "key")))));
}

// Every step carries a key; an unknown action throws BadCase, so the remaining steps of that case
// do not run.
Status<KeyringOpError> run_keyring_step(Codec& codec, const json& step) {
    const std::string action = read_string(step, "do");
    Key key = key_from_hex(read_string(step, "key"));
    if (action == "install") return codec.install_key(std::move(key));
    if (action == "use") return codec.use_key(key);
    if (action == "remove") return codec.remove_key(key);
    throw BadCase("unknown keyring step \"" + action + "\"");
}

// null when the codec has no keyring, otherwise one formatted id per installed key in ids() order.
json installed_ids(const Codec& codec) {
    if (!codec.keyring()) return nullptr;
    json ids = json::array();
    for (KeyId id : codec.keyring()->ids()) ids.push_back(format_key_id(id));
    return ids;
}

// Records the outcome and the installed ids after every step, so the expected arrays need one
// entry per step and are compared whole.
void op_keyring(const json& c, const json& want, Diffs& d) {
    Codec codec = codec_from(c);
    json results = json::array();
    json ids = json::array();
    for (const json& step : read_array(c, "steps")) {
        const auto status = run_keyring_step(codec, step);
        results.push_back(status.ok() ? std::string("ok") : std::string(error_name(status.error())));
        ids.push_back(installed_ids(codec));
    }
    check_json(d, "results", read_array(want, "results"), results);
    check_json(d, "ids", read_array(want, "ids"), ids);
}

// Chunks are pushed one at a time and frames are drained after each, so "after" holds one array of
// hex frames per chunk.
void op_frame_split(const json& c, const json& want, Diffs& d) {
    FrameReader reader(read_uint<std::uint32_t>(c, "max"));
    const json& chunks = read_array(c, "chunks");
    json after = json::array();
    std::optional<PacketError> error;
    std::size_t error_at = 0;
    std::size_t pushed = 0;
    // Keeps only the first error and the chunk it came with; the same error repeated later is
    // fine, a different one is reported.
    auto note_error = [&](const PacketError& e, std::size_t chunk) {
        if (!error) {
            error = e;
            error_at = chunk;
        } else if (!(e == *error)) {
            d.add("after chunk " + std::to_string(chunk) + ": a broken reader changed its error from " +
                  describe(*error) + " to " + describe(e));
        }
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Bytes chunk = from_hex(chunks[i].get<std::string>());
        reader.push(chunk);
        pushed += chunk.size();
        json frames = json::array();
        for (;;) {
            auto next = reader.next_frame();
            if (const auto* frame = std::get_if<Bytes>(&next)) {
                frames.push_back(to_hex(*frame));
                // Every frame costs a 4-byte prefix, so this bounds a reader
                // that keeps answering.
                if (frames.size() > pushed / kFramePrefixSize) {
                    d.add("after chunk " + std::to_string(i) + ": more frames than the bytes pushed can hold");
                    break;
                }
                continue;
            }
            if (const auto* e = std::get_if<PacketError>(&next)) {
                note_error(*e, i);
                // A broken reader must stay broken on the very next call too.
                const auto again = reader.next_frame();
                // The second call must return a PacketError as well; a frame or anything else is
                // reported.
                if (const auto* e2 = std::get_if<PacketError>(&again))
                    note_error(*e2, i);
                else
                    d.add("after chunk " + std::to_string(i) + ": the call after an error did not repeat it");
            }
            // Any result that is neither a frame nor handled above, and any error, ends the
            // draining for this chunk.
            break;
        }
        after.push_back(std::move(frames));
    }

    // error_at is the index of the chunk after which the first error appeared, counting from 0.
    if (want.contains("error")) {
        if (!error) {
            d.add("expected error " + read_string(want, "error") + ", got none");
        } else {
            check_error(d, want, *error);
            check_num(d, "error_at", read_uint(want, "error_at"), error_at);
        }
    } else if (error) {
        d.add("unexpected error " + describe(*error) + " after chunk " + std::to_string(error_at));
    }
    // After all chunks, the frames per chunk, the leftover bytes and has_unread are all compared.
    check_json(d, "after", read_array(want, "after"), after);
    check_hex(d, "unread", read_hex(want, "unread"), reader.unread());
    check_bool(d, "has_unread", read_bool(want, "has_unread"), reader.has_unread());
}

// Each tag pair is turned into a two-element JSON array and the whole list compared.
void op_meta_validate(const json& c, const json& want, Diffs& d) {
    const Bytes bytes = read_hex(c, "bytes");
    auto validated = MetaTags::validate(bytes);
    if (!expect_success(d, want, error_of(validated))) return;
    MetaTags meta = *validated;
    json tags = json::array();
    while (auto pair = meta.next()) {
        // A pair takes at least two length bytes.
        if (tags.size() > bytes.size() / 2) {
            d.add("next() gives more pairs than the bytes can hold");
            break;
        }
        tags.push_back(json::array({std::string(pair->first), std::string(pair->second)}));
    }
    check_json(d, "tags", read_array(want, "tags"), tags);
}

// The transparent std::less<> allows lookup without building a key string; a case naming an op not
// listed here fails.
const std::map<std::string, Handler, std::less<>> kOps = {
    {"varint_read", op_varint_read},
    {"varint_write", op_varint_write},
    {"encoded_len", op_encoded_len},
    {"payload_encode", op_payload_encode},
    {"payload_validate", op_payload_validate},
    {"packet_open", op_packet_open},
    {"packet_seal", op_packet_seal},
    {"peek_stream_header", op_peek_stream_header},
    {"key_text_parse", op_key_text_parse},
    {"key_text_encode", op_key_text_encode},
    {"key_id", op_key_id},
    {"keyring", op_keyring},
    {"frame_split", op_frame_split},
    {"meta_validate", op_meta_validate},
};

// ---------------------------------------------------------------------------
// The driver

void run_case(const json& c, Diffs& d) {
    // A BadCase is a broken vector and any other exception a failure in the code; both become
    // diffs, so one case cannot stop the run.
    try {
        const std::string op = read_string(c, "op");
        const auto handler = kOps.find(op);
        if (handler == kOps.end()) {
            d.add("unknown op \"" + op + "\"");
            return;
        }
        // A missing "expect" throws BadCase through field.
        handler->second(c, field(c, "expect"), d);
    } catch (const BadCase& e) {
        d.add(std::string("unreadable case: ") + e.what());
    } catch (const std::exception& e) {
        d.add(std::string("exception: ") + e.what());
    }
}

// An empty variable counts as unset, falling back to CORVANE_DEFAULT_WIRE_VECTORS.
std::filesystem::path vectors_dir() {
    const char* env = std::getenv("CORVANE_WIRE_VECTORS");
    return (env != nullptr && *env != '\0') ? std::filesystem::path(env)
                                            : std::filesystem::path(CORVANE_DEFAULT_WIRE_VECTORS);
}

// Not recursive; files are sorted by name because directory_iterator order is unspecified, so runs
// and reports keep one order.
std::vector<std::filesystem::path> vector_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// Any failure is printed and returns nullopt, and main then marks the run as failed.
std::optional<json> load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "wire_vectors: cannot open " << file << "\n";
        return std::nullopt;
    }
    try {
        json cases = json::parse(in);
        if (cases.is_array()) return cases;
        std::cerr << "wire_vectors: " << file << " is not a JSON array\n";
    } catch (const json::exception& e) {
        std::cerr << "wire_vectors: " << file << ": " << e.what() << "\n";
    }
    return std::nullopt;
}

}  // namespace

// Cases run one by one; each failing case prints its id and then every diff found.
int main() {
    const std::filesystem::path dir = vectors_dir();
    std::error_code ec;
    // The error_code overload reports a missing or unreadable folder as false instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) {
        std::cerr << "wire_vectors: no vector folder at " << dir << "\n";
        return 1;
    }

    std::size_t ran = 0;
    std::size_t passed = 0;
    bool unreadable_file = false;
    std::set<std::string> seen_ids;
    for (const auto& file : vector_files(dir)) {
        const auto cases = load(file);
        if (!cases) {
            unreadable_file = true;
            continue;
        }
        for (std::size_t i = 0; i < cases->size(); ++i) {
            const json& c = (*cases)[i];
            // A case without a string id is named by file and index, e.g. "frames.json#3".
            const std::string id = (c.is_object() && c.contains("id") && c["id"].is_string())
                                       ? c["id"].get<std::string>()
                                       : file.filename().string() + "#" + std::to_string(i);
            ++ran;
            Diffs d;
            // A repeated id still runs, but the case fails even if its checks pass.
            if (!seen_ids.insert(id).second) d.add("case id used twice");
            run_case(c, d);
            if (d.empty()) {
                ++passed;
                continue;
            }
            std::cout << "FAIL " << id << "\n";
            for (const auto& item : d.items()) std::cout << "    " << item << "\n";
        }
    }

    if (ran == 0) std::cout << "wire_vectors: no cases found in " << dir << "\n";
    std::cout << "wire_vectors: " << ran << " cases ran, " << passed << " passed\n";
    std::cout << passed << " passed, " << ran - passed << " failed\n";
    // Zero cases, any failure or any file that could not be loaded makes the exit status 1.
    return (ran > 0 && passed == ran && !unreadable_file) ? 0 : 1;
}
