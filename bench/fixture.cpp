/*
 * Builds, on the first call to fixture(), the inputs the codec and decode benchmarks share. build
 * sets the packet limits, label and key, creates the Codec, and fills a datagram whose encoded
 * payload is exactly kDatagramPayload; it then seals that datagram to exactly kDatagramLimit and
 * encodes one message of every kind. Builder holds no data of its own: it appends names, metadata
 * and entry lists to the fixture's deques and returns views into them, which stay valid because
 * appending to a deque never moves existing elements. Any size mismatch or refusal by the library
 * throws std::runtime_error through fail.
 */
#include "fixture.hpp"

#include <memory>
#include <stdexcept>

#include "proto/keyring.hpp"
#include "proto/meta_tags.hpp"

namespace corvane::bench {
namespace {

using proto::ByteView;
using proto::Message;
using proto::SocketAddress;

constexpr std::uint64_t kMetaLimit = 512;
// 1 << 20 is 1 MiB for streams.
constexpr std::uint64_t kStreamLimit = 1 << 20;
// Base for the generations of records and Suspects and for the clock stamp in nonce_for.
constexpr std::uint64_t kStartMillis = 1'717'000'000'000;
// Keeps the final Suspect's size within what its two names can reach.
constexpr std::size_t kTailRoom = 120;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("bench fixture: " + what); }

class Builder {
public:
    explicit Builder(Fixture& f) : f_(f) {}

    // The returned view points into the stored copy in f_.names, not into the argument.
    ByteView name(std::string text) {
        f_.names.push_back(std::move(text));
        return proto::as_bytes(f_.names.back());
    }

    // i = 5 gives "node-1005.eu-west.corvane".
    ByteView node_name(unsigned i) { return name("node-" + std::to_string(1000 + i) + ".eu-west.corvane"); }

    // Zone alternates with parity and role follows i % 3: i = 3 gives zone "eu-west-1a" and role
    // "frontend".
    ByteView meta(unsigned i) {
        proto::Bytes bytes;
        proto::encode_meta_pair(bytes, "zone", i % 2 ? "eu-west-1a" : "eu-west-1b");
        proto::encode_meta_pair(bytes, "role", i % 3 ? "cache" : "frontend");
        f_.metas.push_back(std::move(bytes));
        return f_.metas.back();
    }

    // One index in four (i % 4 == 3) gets an IPv6 address; the rest get 10.0.(i / 256).(i mod
    // 256), so i = 258 gives 10.0.1.2. The IPv6 last byte is i truncated to eight bits.
    static SocketAddress address(unsigned i) {
        if (i % 4 == 3) {
            std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
            ip[15] = static_cast<std::uint8_t>(i);
            return SocketAddress::v6(ip, 7946);
        }
        return SocketAddress::v4({10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)}, 7946);
    }

    proto::MemberRecord record(unsigned i) {
        proto::MemberRecord r;
        r.incarnation = 40 + i;
        r.name = node_name(i);
        r.address = address(i);
        r.meta = meta(i);
        r.version_min = 1;
        r.version_max = 1;
        r.generation = kStartMillis + i;
        return r;
    }

    // The sender's name comes from i + 500, so it is always a different node than the suspected
    // member.
    proto::Suspect suspect(unsigned i) {
        return proto::Suspect{7 + i, node_name(i), node_name(i + 500), kStartMillis + i};
    }

private:
    Fixture& f_;
};

std::uint64_t size_of(const std::vector<Message>& messages) { return proto::payload_size(messages); }

// Alive records first, then Suspects, then one last Suspect whose names are
// cut to land the payload on the budget to the byte.
void fill_datagram(Fixture& f, Builder& b) {
    auto& msgs = f.datagram_messages;
    unsigned i = 0;
    // Ten Alive records come first, before the Suspects that fill up to the tail room.
    for (; i < 10; ++i) msgs.emplace_back(proto::Alive{b.record(i)});
    while (kDatagramPayload - size_of(msgs) > kTailRoom) msgs.emplace_back(b.suspect(i++));
    if (size_of(msgs) > kDatagramPayload) fail("payload overshot its budget while filling");

    // Searches both name lengths and two generation values for a single Suspect that lands the
    // payload exactly on kDatagramPayload.
    for (std::size_t member_len = 1; member_len <= proto::kMaxNameBytes; ++member_len) {
        for (std::size_t from_len = 1; from_len <= proto::kMaxNameBytes; ++from_len) {
            for (std::uint64_t generation : {std::uint64_t{0}, kStartMillis}) {
                proto::Suspect last{99, b.name(std::string(member_len, 'm')), b.name(std::string(from_len, 'f')),
                                    generation};
                msgs.emplace_back(last);
                if (size_of(msgs) == kDatagramPayload) return;
                // On a miss, the Suspect is removed before its two names, since it holds views
                // into them; this leaves the deque with only the names that are in use.
                msgs.pop_back();
                f.names.pop_back();
                f.names.pop_back();
            }
        }
    }
    fail("no final Suspect fills the payload exactly");
}

void fill_all_kinds(Fixture& f, Builder& b) {
    auto& msgs = f.all_kinds_messages;
    msgs.emplace_back(proto::Ping{1, b.node_name(1), b.node_name(2), Builder::address(2)});
    msgs.emplace_back(proto::IndirectPing{2, b.node_name(3), Builder::address(3), Builder::address(4), true});
    msgs.emplace_back(proto::Ack{3});
    msgs.emplace_back(proto::Nack{4});
    msgs.emplace_back(proto::Alive{b.record(5)});
    msgs.emplace_back(b.suspect(6));
    msgs.emplace_back(proto::Dead{8, b.node_name(8), b.node_name(9), 0});

    std::vector<proto::PushPullEntry> entries;
    for (unsigned i = 0; i < 16; ++i)
        entries.push_back(proto::PushPullEntry{static_cast<proto::MemberState>(i % 4), b.record(100 + i)});
    // The entries are stored before the view is taken, so the PushPullState points into the
    // fixture's deque rather than into the local vector.
    f.entry_lists.push_back(std::move(entries));
    msgs.emplace_back(proto::PushPullState{true, proto::PushPullEntries(f.entry_lists.back())});

    proto::encode_messages(f.all_kinds_payload, msgs);
    if (f.all_kinds_payload.size() != size_of(msgs)) fail("all-kinds payload size differs from payload_size");
}

proto::Codec make_codec(const Fixture& f) {
    std::vector<proto::Key> keys;
    keys.emplace_back(f.key);
    // A keyring holding just the fixture's key.
    auto codec = proto::Codec::create(proto::as_bytes(f.label), f.limits, proto::Keyring(std::move(keys)));
    if (!codec) fail("Codec::create refused the benchmark settings");
    return std::move(codec).value();
}

std::unique_ptr<Fixture> build() {
    auto f = std::make_unique<Fixture>();
    f->limits = proto::PacketLimits{kDatagramLimit, kStreamLimit, kMetaLimit};
    f->label = "bench-cluster";
    // A fixed key, so every run seals and opens the same bytes.
    for (std::size_t i = 0; i < f->key.size(); ++i) f->key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The codec is created before any messages are built because sealing needs it.
    f->codec.emplace(make_codec(*f));

    Builder b(*f);
    fill_datagram(*f, b);
    proto::encode_messages(f->datagram_payload, f->datagram_messages);
    if (f->datagram_payload.size() != kDatagramPayload) fail("encoded payload is not the size payload_size gave");

    // Seals with nonce_for(0), the same nonce main uses to open this packet with the bare AEAD
    // call.
    auto sealed = f->codec->seal(proto::PacketKind::Datagram, f->datagram_messages, nonce_for(0), f->sealed_datagram);
    if (!sealed) fail("Codec::seal refused a payload of exactly the datagram budget");
    if (f->sealed_datagram.size() != kDatagramLimit) fail("sealed datagram is not exactly the limit");

    fill_all_kinds(*f, b);
    return f;
}

}  // namespace

const Fixture& fixture() {
    // A function-local static is initialised once; if build throws, initialisation is attempted
    // again on the next call.
    static const std::unique_ptr<Fixture> f = build();
    return *f;
}

// Bytes 0 to 7 hold kStartMillis + counter most significant first, and bytes 16 to 23 hold counter
// least significant first; every other byte stays zero. With counter 1, byte 16 is 1 and bytes 17
// to 23 are 0.
proto::Nonce nonce_for(std::uint64_t counter) noexcept {
    proto::Nonce nonce{};
    std::uint64_t stamp = kStartMillis + counter;
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

}  // namespace corvane::bench
