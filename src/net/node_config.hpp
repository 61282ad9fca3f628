#pragma once

// The settings record users build nodes from: its presets, and the
// whole-record checks that turn it into the network node's settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/config_error.hpp"
#include "core/presets.hpp"
#include "net/meta_encode.hpp"
#include "net/settings.hpp"
#include "proto/key.hpp"
#include "proto/result.hpp"

namespace corvane::net {

using core::Preset;

// The node's own settings beside the protocol settings: plain values, copied
// as a whole.
struct NodeSettings {
    std::string name;
    SocketAddress bind;
    std::optional<SocketAddress> advertise;
    std::vector<Seed> seeds;
    Duration resolve_timeout;
    std::vector<MetaPair> meta;
    bool insecure_plaintext = false;
    Duration tcp_header_timeout;
    std::uint64_t max_inbound_streams = 0;
    std::uint64_t max_inbound_streams_per_ip = 0;
    // None: one largest frame and its prefix.
    std::optional<std::uint64_t> max_inbound_bytes_per_ip;
    std::uint64_t event_buffer = 0;
    std::uint64_t runtime_threads = 0;

    bool operator==(const NodeSettings&) const = default;
};

// The node settings of a preset, with the given name.
NodeSettings preset_node_settings(Preset preset, std::string name);

// A list of keys that can be copied: each copy gets its own key blocks, and
// every block is wiped when it is released.
class KeyList {
public:
    KeyList() = default;
    explicit KeyList(std::vector<proto::Key> keys) noexcept : keys_(std::move(keys)) {}
    KeyList(const KeyList& other) : keys_(core::clone_keys(other.keys_)) {}
    KeyList& operator=(const KeyList& other) {
        if (this != &other) keys_ = core::clone_keys(other.keys_);
        return *this;
    }
    KeyList(KeyList&&) noexcept = default;
    KeyList& operator=(KeyList&&) noexcept = default;
    ~KeyList() = default;

    const std::vector<proto::Key>& keys() const noexcept { return keys_; }
    bool empty() const noexcept { return keys_.empty(); }
    std::size_t size() const noexcept { return keys_.size(); }
    // Ids in key order, each as 8 lowercase hexadecimal digits.
    std::vector<std::string> id_texts() const;

    bool operator==(const KeyList&) const = default;

private:
    std::vector<proto::Key> keys_;
};

// The whole settings record users build and start nodes from. Every member
// is a value with an ordinary copy, so a copy of the record carries every
// setting there is; the keys are copied key by key. The protocol settings
// hold no keys here: validation hands them to the core's copy.
struct Config {
    core::CoreSettings core;
    NodeSettings node;
    KeyList keys;
    Preset preset = Preset::Lan;

    // The defaults of a preset: no keys, and the given node name.
    static Config from_preset(Preset preset, std::string name);
    // The same with a fresh default node name.
    static Config from_preset(Preset preset);

    bool operator==(const Config&) const = default;
};

// True for 127.0.0.0/8 and for ::1 itself; an IPv4-mapped address is not.
bool is_loopback(const SocketAddress& address) noexcept;

// Checks the record as a whole, first fault first, and builds the settings
// the network node starts from, with the keys copied into its protocol
// settings. With warn_plaintext, a keyless node that runs in plaintext by
// choice logs a warning before any later check. The record is unchanged.
Result<NetConfig, core::ConfigError> validate_config(const Config& config, bool warn_plaintext);

}  // namespace corvane::net
