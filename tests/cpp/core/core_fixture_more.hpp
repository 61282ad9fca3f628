// More set-up for the core's unit tests: stream frames as a peer would send
// them, a look at the effects and outputs by kind, the broadcast queue by
// member name, and time steps through the core's own deadlines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core_fixture.hpp"
#include "proto/frame.hpp"
#include "proto/meta_tags.hpp"
#include "proto/varint.hpp"

namespace corvane::core::testing {

inline StreamId inbound(std::uint64_t n) { return kInboundStreamBit | n; }

// [fe80::<last>]:<port> with a scope id and flow label.
inline SocketAddress addr6(std::uint8_t last, std::uint32_t scope_id = 0, std::uint32_t flow_info = 0,
                           std::uint16_t port = kPort) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xfe;
    ip[1] = 0x80;
    ip[15] = last;
    return SocketAddress::v6(ip, port, flow_info, scope_id);
}

// Valid encoded metadata of exactly `size` bytes (size 0, or at least 3).
inline Bytes meta_of_size(std::size_t size) {
    if (size == 0) return {};
    for (std::size_t value = 0; value < size; ++value) {
        Bytes out;
        proto::encode_meta_pair(out, "k", std::string(value, 'v'));
        if (out.size() == size) return out;
    }
    ADD_FAILURE() << "no metadata of " << size << " bytes";
    return {};
}

inline proto::MemberRecord record(ByteView name, const SocketAddress& address, std::uint32_t incarnation,
                                  std::uint64_t generation, ByteView meta = {}) {
    return {incarnation, name, address, meta, 1, 1, generation};
}

// Peer-side nonces whose random part never repeats across the test process.
inline proto::Nonce peer_nonce(std::uint64_t stamp_ms) {
    static std::uint64_t counter = 0;
    proto::Nonce nonce{};
    Bytes b;
    proto::put_u64(b, stamp_ms);
    proto::put_u64(b, 0xfeed'0000'0000'0000ULL | ++counter);
    std::copy(b.begin(), b.end(), nonce.begin());
    return nonce;
}

// One stream packet (no length prefix) as a peer would seal it, stamped with
// `stamp_ms`, or with the core's own clock when none is given.
inline Bytes stream_packet(CoreHarness& h, std::span<const proto::Message> messages,
                           std::optional<std::uint64_t> stamp_ms = std::nullopt) {
    const proto::Nonce nonce = h.codec().encrypted() ? peer_nonce(stamp_ms.value_or(h->clock_ms())) : proto::Nonce{};
    Bytes out;
    EXPECT_TRUE(h.codec().seal(proto::PacketKind::Stream, messages, nonce, out).ok());
    return out;
}

inline Bytes stream_packet(CoreHarness& h, const proto::Message& message,
                           std::optional<std::uint64_t> stamp_ms = std::nullopt) {
    return stream_packet(h, std::span(&message, 1), stamp_ms);
}

// A datagram as a peer would seal it with the given stamp.
inline Bytes datagram_stamped(CoreHarness& h, const proto::Message& message, std::uint64_t stamp_ms) {
    Bytes out;
    EXPECT_TRUE(h.codec().seal(proto::PacketKind::Datagram, std::span(&message, 1), peer_nonce(stamp_ms), out).ok());
    return out;
}

inline void answer(CoreHarness& h, StreamId id, Bytes packet) {
    h->on_stream_reply(h.now(), id, StreamReply{stream_reply::Frame{std::move(packet)}});
}

inline void fail_stream(CoreHarness& h, StreamId id) {
    h->on_stream_reply(h.now(), id, StreamReply{stream_reply::Failed{}});
}

// A frame a core queued, opened by the peer codec: its messages borrow the
// packet inside.
inline std::optional<Opened> open_frame(const proto::Codec& codec, const effect::SendOnStream& s) {
    if (s.frame.size() < proto::kFramePrefixSize) return std::nullopt;
    const std::uint32_t length = proto::load_u32(s.frame.data());
    EXPECT_EQ(length, s.frame.size() - proto::kFramePrefixSize);
    Bytes packet(s.frame.begin() + proto::kFramePrefixSize, s.frame.end());
    return open_packet(codec, std::move(packet), proto::PacketKind::Stream);
}

// The entries of the first PushPullState of an opened packet, copied out.
struct StateEntry {
    MemberState state;
    Bytes name;
    SocketAddress address;
    std::uint32_t incarnation;
    std::uint64_t generation;
};

struct SentState {
    bool join = false;
    std::vector<StateEntry> entries;
};

inline std::optional<SentState> state_of(const Opened& o) {
    for (const auto& m : o.messages) {
        const auto* s = std::get_if<proto::PushPullState>(&m);
        if (!s) continue;
        SentState out{s->join, {}};
        proto::PushPullEntries walk = s->entries;
        while (auto e = walk.next())
            out.entries.push_back({e->state, Bytes(e->record.name.begin(), e->record.name.end()), e->record.address,
                                   e->record.incarnation, e->record.generation});
        return out;
    }
    return std::nullopt;
}

// Effects of one kind, in queue order.
template <class T>
std::vector<T> effects_of(const std::vector<Effect>& effects) {
    std::vector<T> out;
    for (const auto& e : effects)
        if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
}

template <class T>
std::vector<T> outputs_of(const std::vector<CoreOutput>& outputs) {
    std::vector<T> out;
    for (const auto& o : outputs)
        if (const auto* t = std::get_if<T>(&o)) out.push_back(*t);
    return out;
}

// Ids of the OpenStream and CloseStream effects.
inline std::vector<StreamId> opened_ids(const std::vector<Effect>& effects) {
    std::vector<StreamId> ids;
    for (const auto& o : effects_of<effect::OpenStream>(effects)) ids.push_back(o.id);
    return ids;
}

inline std::vector<StreamId> closed_ids(const std::vector<Effect>& effects) {
    std::vector<StreamId> ids;
    for (const auto& c : effects_of<effect::CloseStream>(effects)) ids.push_back(c.id);
    return ids;
}

// The states sent on stream `id`, opened with the peer codec.
inline std::vector<SentState> states_on(const CoreHarness& h, const std::vector<Effect>& effects, StreamId id) {
    std::vector<SentState> out;
    for (const auto& s : effects_of<effect::SendOnStream>(effects)) {
        if (s.id != id) continue;
        auto o = open_frame(h.codec(), s);
        EXPECT_TRUE(o.has_value());
        if (!o) continue;
        if (auto st = state_of(*o)) out.push_back(std::move(*st));
    }
    return out;
}

// The opened datagrams going to `to`, moved out of `all`.
inline std::vector<Opened> datagrams_to(std::vector<Opened> all, const SocketAddress& to) {
    std::vector<Opened> out;
    for (auto& o : all)
        if (o.to == to) out.push_back(std::move(o));
    return out;
}

inline std::vector<output::Reply> replies(const std::vector<CoreOutput>& outputs) {
    return outputs_of<output::Reply>(outputs);
}

inline std::optional<std::uint64_t> queued_id(const Core& core, std::string_view name) {
    const auto key = queued(core, name);
    if (!key) return std::nullopt;
    return key->second;
}

inline const Member* member(const Core& core, std::string_view name) { return core.table().find(bytes_of(name)); }

// Moves the test's clock to `t` (never back).
inline void set_time(CoreHarness& h, Nanos t) {
    if (t > h.now()) h.advance(t - h.now());
}

// Ticks at every deadline the core reports up to and including `until`,
// then once at `until`; the effects stay queued.
inline void run_until(CoreHarness& h, Nanos until) {
    for (int guard = 0;; ++guard) {
        const Nanos next = h->next_deadline();
        if (next > until) break;
        if (guard == 100000) {
            ADD_FAILURE() << "the core's deadline does not move past " << next;
            break;
        }
        set_time(h, next);
        h.tick();
    }
    set_time(h, until);
    h.tick();
}

inline constexpr Nanos ms(std::uint64_t n) { return n * kNanosPerMilli; }
inline constexpr Nanos secs(std::uint64_t n) { return n * kNanosPerSecond; }

}  // namespace corvane::core::testing
