// The protocol settings the core runs with, and their validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config_error.hpp"
#include "core/time.hpp"
#include "proto/codec.hpp"
#include "proto/key.hpp"
#include "proto/result.hpp"

namespace corvane::core {

// Every protocol setting except the keys: plain values, copied as a whole.
// New settings go here, so that every copy of a settings record carries them.
struct CoreSettings {
    std::string cluster;
    Duration probe_interval;
    Duration probe_timeout;
    std::uint64_t indirect_checks = 0;
    bool tcp_fallback_ping = false;
    std::uint32_t suspicion_mult = 0;
    std::uint32_t suspicion_max_mult = 0;
    std::uint32_t expected_confirmations = 0;
    std::uint32_t awareness_max = 0;
    bool local_health = false;
    bool nacks = false;
    bool dynamic_suspicion = false;
    bool buddy_system = false;
    Duration dead_reclaim;
    Duration gossip_interval;
    std::uint64_t gossip_nodes = 0;
    Duration gossip_to_the_dead;
    std::uint32_t retransmit_mult = 0;
    // Zero switches push-pull off.
    Duration push_pull_interval;
    // Zero switches push-pull with dead members off.
    Duration reconnect_interval;
    // Read by the network node only.
    Duration rejoin_interval;
    std::uint64_t udp_max_payload = 0;
    std::uint64_t max_stream_frame = 0;
    std::uint64_t max_meta_bytes = 0;
    Duration tcp_timeout;
    std::uint32_t join_retries = 0;
    // The local node included.
    std::uint64_t max_members = 0;
    std::uint64_t max_new_members_per_packet = 0;

    bool operator==(const CoreSettings&) const = default;
};

// The protocol settings of one node. The core has no defaults: whoever
// builds the record sets every value (the presets are one way), and the
// core keeps its own copy. Move-only because of the keys; clone() makes the
// rare deliberate copy.
struct CoreConfig : CoreSettings {
    // None runs the node in plaintext mode; the first key is the one in use.
    std::optional<std::vector<proto::Key>> security;

    CoreConfig() = default;
    explicit CoreConfig(CoreSettings settings, std::optional<std::vector<proto::Key>> keys = std::nullopt) noexcept
        : CoreSettings(std::move(settings)), security(std::move(keys)) {}
    CoreConfig(CoreConfig&&) noexcept = default;
    CoreConfig& operator=(CoreConfig&&) noexcept = default;
    CoreConfig(const CoreConfig&) = delete;
    CoreConfig& operator=(const CoreConfig&) = delete;
    ~CoreConfig() = default;

    // A copy with its own key copies.
    CoreConfig clone() const;

    const CoreSettings& settings() const noexcept { return *this; }
    CoreSettings& settings() noexcept { return *this; }

    // Nothing, or the first fault in a fixed order; changes nothing.
    Status<ConfigError> validate() const;

    // A throw-away codec built as the node would build it, to learn whether
    // the size limits hold the packet overhead. With keys it holds a copy of
    // the first key only, wiped when the codec is released. Expects a key
    // list that is absent or not empty, which validate() checks first.
    Result<proto::Codec, proto::CodecError> trial_codec() const;

    // Payload bytes taken by a worst-case Alive beside a worst-case Ping in
    // one datagram, for metadata of at most `max_meta_bytes` bytes. Metadata
    // is capped at room + 1 bytes: anything longer cannot fit either.
    static std::uint64_t worst_alive_size(std::uint64_t max_meta_bytes, std::uint64_t room) noexcept;

    bool operator==(const CoreConfig&) const = default;
};

// The keys are the only thing a CoreConfig adds to its plain settings; a
// member added here instead of to CoreSettings would escape clone().
static_assert(sizeof(CoreConfig) == sizeof(CoreSettings) + sizeof(std::optional<std::vector<proto::Key>>));

// Copies of the keys, each with its own wiped block.
std::vector<proto::Key> clone_keys(const std::vector<proto::Key>& keys);

// Payload bytes an empty datagram can hold: the limit less the packet
// overhead and two bytes for the message count, or 0.
std::uint64_t datagram_room(std::uint64_t udp_max_payload, bool encrypted) noexcept;

}  // namespace corvane::core
