// Shared set-up for the core's unit tests: a core with lan settings and a
// fixed identity and seeds, a peer codec to build and read its datagrams,
// and helpers to feed it members.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "core/presets.hpp"
#include "proto/codec.hpp"
#include "support/core_test_access.hpp"
#include "support/keys.hpp"

namespace corvane::core::testing {

inline constexpr Nanos kStart = 5 * kNanosPerSecond;
inline constexpr std::uint64_t kSeed = 0x5eed'0000'c0a1'0001ULL;
inline constexpr std::uint64_t kLocalGeneration = 1000;
inline constexpr std::uint16_t kPort = 7946;

inline std::array<std::uint8_t, 32> keystream_seed(std::uint8_t base = 0x40) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
    return s;
}

// A fixed key for the index hash of tables and queues built on their own.
inline NameHasher name_hasher(std::uint8_t base = 0x70) {
    NameHasher::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(base + i);
    return NameHasher(key);
}

using test_keys::filled_key;
inline constexpr std::uint8_t kKeyFill = 0x11;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 10.0.0.<last>:<port>.
inline SocketAddress addr(std::uint8_t last, std::uint16_t port = kPort) {
    return SocketAddress::v4({10, 0, 0, last}, port);
}

// Lan settings, plaintext or with one key (filled_key(kKeyFill)).
inline CoreConfig lan(bool keyed = false) {
    CoreConfig c = core::preset_config(core::Preset::Lan);
    if (keyed) {
        std::vector<proto::Key> keys;
        keys.push_back(filled_key(kKeyFill));
        c.security = std::move(keys);
    }
    return c;
}

inline LocalIdentity local_identity() { return {bytes_of("local"), {}, addr(1), kLocalGeneration}; }

// A codec as a peer of the core would have it: same label, limits and keys.
inline proto::Codec peer_codec(const CoreConfig& config) {
    std::optional<proto::Keyring> keyring;
    if (config.security) {
        std::vector<proto::Key> keys;
        for (const auto& k : *config.security) keys.push_back(k.clone());
        keyring.emplace(std::move(keys));
    }
    const proto::PacketLimits limits{config.udp_max_payload, config.max_stream_frame, config.max_meta_bytes};
    auto codec = proto::Codec::create(proto::as_bytes(config.cluster), limits, std::move(keyring));
    EXPECT_TRUE(codec.ok());
    return std::move(codec).value();
}

// A received packet and its messages; the messages borrow `packet`, whose
// storage stays put when the struct moves.
struct Opened {
    Bytes packet;
    std::vector<proto::Message> messages;
    SocketAddress to;
};

// Opens one packet with `codec`, or nothing when the codec refuses it.
inline std::optional<Opened> open_packet(const proto::Codec& codec, Bytes packet, proto::PacketKind kind,
                                         SocketAddress to = {}) {
    Opened o{std::move(packet), {}, to};
    auto payload = codec.open(kind, o.packet);
    if (!payload) return std::nullopt;
    while (auto m = payload->next()) o.messages.push_back(*m);
    return o;
}

template <class T>
std::vector<T> messages_of(const Opened& o) {
    std::vector<T> out;
    for (const auto& m : o.messages)
        if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
}

inline std::string_view text(ByteView b) { return proto::as_text(b); }

// The queued broadcast about `name`, with its key (transmissions, id).
inline std::optional<std::pair<BroadcastQueue::Key, BroadcastEntry>> queued_about(const Core& core,
                                                                                  std::string_view name) {
    for (const auto& [key, entry] : core.broadcasts())
        if (text(update_name(entry.update)) == name) return std::make_pair(key, entry);
    return std::nullopt;
}

// The key (transmissions, id) of the queued broadcast about `name`.
inline std::optional<BroadcastQueue::Key> queued(const Core& core, std::string_view name) {
    auto q = queued_about(core, name);
    if (!q) return std::nullopt;
    return q->first;
}

inline std::optional<std::uint32_t> transmissions(const Core& core, std::string_view name) {
    const auto key = queued(core, name);
    if (!key) return std::nullopt;
    return key->first;
}

// A core built as a node would build it, plus a peer codec sharing its
// label and keys.
class CoreHarness {
public:
    explicit CoreHarness(bool keyed = false, Nanos start = kStart, std::uint64_t seed = kSeed)
        : CoreHarness(lan(keyed), local_identity(), start, seed) {}

    CoreHarness(CoreConfig config, LocalIdentity identity, Nanos start = kStart, std::uint64_t seed = kSeed,
                std::array<std::uint8_t, 32> stream_seed = keystream_seed())
        : codec_(peer_codec(config)), now_(start) {
        auto made = Core::create(std::move(config), std::move(identity), start, seed, stream_seed);
        EXPECT_TRUE(made.ok());
        if (made) core_ = std::move(made).value();
    }

    Core& core() { return *core_; }
    // The assembly and queues that a shell never touches.
    CoreTestAccess internals() { return {*core_}; }
    Core* operator->() { return core_.get(); }
    const proto::Codec& codec() const { return codec_; }
    Nanos now() const { return now_; }
    // Moves the test's clock; the core sees it at its next entry point.
    Nanos advance(Nanos by) { return now_ += by; }

    // A datagram as a peer would seal it. Sealed packets carry the core's
    // own clock stamp and a counter, so each one is fresh to its window.
    Bytes seal(std::span<const proto::Message> messages) {
        proto::Nonce nonce{};
        if (codec_.encrypted()) {
            Bytes stamp;
            proto::put_u64(stamp, core_->clock_ms());
            std::copy(stamp.begin(), stamp.end(), nonce.begin());
            ++peer_nonce_;
            Bytes counter;
            proto::put_u64(counter, peer_nonce_);
            std::copy(counter.begin(), counter.end(), nonce.begin() + 16);
        }
        Bytes out;
        auto sealed = codec_.seal(proto::PacketKind::Datagram, messages, nonce, out);
        EXPECT_TRUE(sealed.ok());
        return out;
    }

    void deliver(const SocketAddress& from, std::span<const proto::Message> messages) {
        const Bytes packet = seal(messages);
        core_->on_datagram(now_, from, packet);
    }
    void deliver(const SocketAddress& from, const proto::Message& message) { deliver(from, std::span(&message, 1)); }

    void tick() { core_->on_tick(now_); }

    // Teaches the core a member through an Alive message sent from it.
    void add_member(std::string_view name, const SocketAddress& address, std::uint32_t incarnation = 1,
                    std::uint64_t generation = 2000, ByteView meta = {}) {
        const Bytes n = bytes_of(name);
        const proto::MemberRecord record{incarnation, n, address, meta, 1, 1, generation};
        deliver(address, proto::Message{proto::Alive{record}});
    }

    // Empties the broadcast queue by piggybacking it to `to` with a limit of
    // 1, then drops every queued effect. `to` must be sendable (any address
    // with keys; a member's in plaintext).
    void flush_broadcasts(const SocketAddress& to) {
        while (!core_->broadcasts().empty() && internals().send_datagram(to, true, {}, true, 1)) {
        }
        EXPECT_TRUE(core_->broadcasts().empty());
        internals().effects().clear();
    }

    std::vector<Effect> drain_effects() {
        std::vector<Effect> out;
        while (auto e = core_->next_effect()) out.push_back(std::move(*e));
        return out;
    }

    std::vector<CoreOutput> drain_outputs() {
        std::vector<CoreOutput> out;
        while (auto o = core_->next_output()) out.push_back(std::move(*o));
        return out;
    }

    // Every SendDatagram effect queued so far, opened; the other effects
    // are dropped. A datagram the peer codec cannot open fails the test.
    std::vector<Opened> sent_datagrams() {
        std::vector<Opened> out;
        for (auto& e : drain_effects()) {
            auto* d = std::get_if<effect::SendDatagram>(&e);
            if (!d) continue;
            auto o = open_packet(codec_, std::move(d->bytes), proto::PacketKind::Datagram, d->to);
            EXPECT_TRUE(o.has_value()) << "datagram to " << d->to.to_string() << " does not open";
            if (o) out.push_back(std::move(*o));
        }
        return out;
    }

    // Opens one datagram effect.
    std::optional<Opened> open_datagram(const effect::SendDatagram& d) const {
        return open_packet(codec_, d.bytes, proto::PacketKind::Datagram, d.to);
    }

private:
    proto::Codec codec_;
    std::unique_ptr<Core> core_;
    Nanos now_;
    std::uint64_t peer_nonce_ = 0;
};

}  // namespace corvane::core::testing
