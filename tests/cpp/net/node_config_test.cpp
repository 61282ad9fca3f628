// The settings record users build nodes from: its presets, copies, the
// whole-record validation and the metadata encoder it shares with the node.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/config_field_table.hpp"
#include "net/seed.hpp"
#include "net/seed_text.hpp"
#include "net_test_support.hpp"

namespace corvane::net {
namespace {

using core::ConfigError;
using net::testing::log_capture;

// Every byte of the key is fill, so different fills give keys that compare unequal, and a test can
// name a key by one number.
proto::Key key_of(std::uint8_t fill) {
    std::array<std::uint8_t, proto::kKeySize> bytes;
    bytes.fill(fill);
    return proto::Key(bytes);
}

// Keys come out in the order of the fills: keys_of({1, 2}) holds the fill-1 key first.
KeyList keys_of(std::initializer_list<std::uint8_t> fills) {
    std::vector<proto::Key> keys;
    for (std::uint8_t f : fills) keys.push_back(key_of(f));
    return KeyList(std::move(keys));
}

// Renders a Duration as whole seconds, then nanoseconds. For example, 500 ms becomes
// "0s500000000ns" and 30 s becomes "30s0ns", which is the form the preset table below uses.
std::string text(Duration d) { return std::to_string(d.secs) + "s" + std::to_string(d.nanos) + "ns"; }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(std::uint64_t n) { return std::to_string(n); }
std::string text(std::uint32_t n) { return std::to_string(n); }
// An empty optional reads "None", as max_inbound_bytes_per_ip does in every preset.
std::string text(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "None"; }
std::string text(const SocketAddress& a) { return a.to_string(); }
std::string text(const std::optional<SocketAddress>& a) { return a ? a->to_string() : "None"; }

// Every readable field of a record as text, so that records compare field
// by field and a field the record forgot shows up by name.
std::string read_back(const Config& c, ConfigField f) {
    // The record keeps protocol settings in core and node settings in node. Each case must read
    // from the half its field really lives in; EachRowWritesItsOwnFieldAlone compares this against
    // the field table's slots.
    const auto& k = c.core;
    const auto& n = c.node;
    switch (f) {
        case ConfigField::name:
            return n.name;
        case ConfigField::bind:
            return text(n.bind);
        case ConfigField::advertise:
            return text(n.advertise);
        case ConfigField::cluster:
            return k.cluster;
        // Each seed's text is followed by a comma, so an empty list reads "" and a change of order
        // changes the text.
        case ConfigField::seeds: {
            std::string s;
            for (const Seed& seed : n.seeds) s += seed_text(seed) + ",";
            return s;
        }
        case ConfigField::resolve_timeout:
            return text(n.resolve_timeout);
        // Pairs read as key=value followed by a comma, so duplicates and their order stay visible.
        case ConfigField::meta: {
            std::string s;
            for (const auto& [key, value] : n.meta) s += key + "=" + value + ",";
            return s;
        }
        // Key ids are read from c.keys, the list that sits beside core and node rather than inside
        // them.
        case ConfigField::key_ids: {
            std::string s;
            for (const auto& id : c.keys.id_texts()) s += id + ",";
            return s;
        }
        case ConfigField::insecure_plaintext:
            return text(n.insecure_plaintext);
        case ConfigField::probe_interval:
            return text(k.probe_interval);
        case ConfigField::probe_timeout:
            return text(k.probe_timeout);
        case ConfigField::indirect_checks:
            return text(k.indirect_checks);
        case ConfigField::tcp_fallback_ping:
            return text(k.tcp_fallback_ping);
        case ConfigField::suspicion_mult:
            return text(k.suspicion_mult);
        case ConfigField::suspicion_max_mult:
            return text(k.suspicion_max_mult);
        case ConfigField::expected_confirmations:
            return text(k.expected_confirmations);
        case ConfigField::awareness_max:
            return text(k.awareness_max);
        case ConfigField::local_health:
            return text(k.local_health);
        case ConfigField::nacks:
            return text(k.nacks);
        case ConfigField::dynamic_suspicion:
            return text(k.dynamic_suspicion);
        case ConfigField::buddy_system:
            return text(k.buddy_system);
        case ConfigField::dead_reclaim:
            return text(k.dead_reclaim);
        case ConfigField::gossip_interval:
            return text(k.gossip_interval);
        case ConfigField::gossip_nodes:
            return text(k.gossip_nodes);
        case ConfigField::gossip_to_the_dead:
            return text(k.gossip_to_the_dead);
        case ConfigField::retransmit_mult:
            return text(k.retransmit_mult);
        case ConfigField::push_pull_interval:
            return text(k.push_pull_interval);
        case ConfigField::reconnect_interval:
            return text(k.reconnect_interval);
        case ConfigField::rejoin_interval:
            return text(k.rejoin_interval);
        case ConfigField::udp_max_payload:
            return text(k.udp_max_payload);
        case ConfigField::max_stream_frame:
            return text(k.max_stream_frame);
        case ConfigField::max_meta_bytes:
            return text(k.max_meta_bytes);
        case ConfigField::tcp_timeout:
            return text(k.tcp_timeout);
        case ConfigField::tcp_header_timeout:
            return text(n.tcp_header_timeout);
        case ConfigField::max_inbound_streams:
            return text(n.max_inbound_streams);
        case ConfigField::max_inbound_streams_per_ip:
            return text(n.max_inbound_streams_per_ip);
        case ConfigField::max_inbound_bytes_per_ip:
            return text(n.max_inbound_bytes_per_ip);
        case ConfigField::join_retries:
            return text(k.join_retries);
        case ConfigField::max_members:
            return text(k.max_members);
        case ConfigField::max_new_members_per_packet:
            return text(k.max_new_members_per_packet);
        case ConfigField::event_buffer:
            return text(n.event_buffer);
        case ConfigField::runtime_threads:
            return text(n.runtime_threads);
    }
    // Reached only for a value outside the listed enumerators, for instance an index cast past the
    // count.
    return "?";
}

// Relies on the enumerators being numbered from zero in table order. DefaultsOfEveryFieldPerPreset
// checks this name by name before trusting it.
ConfigField field_at(std::size_t i) { return static_cast<ConfigField>(i); }

// One row per field, giving its default in the lan, wan and local presets; an empty wan or local
// cell means the same as lan. The table shows that local binds loopback and shortens timings,
// while wan lengthens them.
TEST(ConfigPresets, DefaultsOfEveryFieldPerPreset) {
    struct Row {
        std::string_view field;
        std::string lan, wan, local;
    };
    const std::string same;  // empty wan and local mean: as lan
    const Row rows[] = {
        {"name", "node-a", same, same},
        {"bind", "0.0.0.0:7946", same, "127.0.0.1:7946"},
        {"advertise", "None", same, same},
        {"cluster", "default", same, same},
        {"seeds", "", same, same},
        {"resolve_timeout", "30s0ns", same, same},
        {"meta", "", same, same},
        {"key_ids", "", same, same},
        {"insecure_plaintext", "false", same, same},
        {"probe_interval", "1s0ns", "5s0ns", "0s200000000ns"},
        {"probe_timeout", "0s500000000ns", "3s0ns", "0s100000000ns"},
        {"indirect_checks", "3", same, same},
        {"tcp_fallback_ping", "true", "true", "false"},
        {"suspicion_mult", "4", "6", "3"},
        {"suspicion_max_mult", "6", same, same},
        {"expected_confirmations", "3", same, same},
        {"awareness_max", "8", same, same},
        {"local_health", "true", same, same},
        {"nacks", "true", same, same},
        {"dynamic_suspicion", "true", same, same},
        {"buddy_system", "true", same, same},
        {"dead_reclaim", "30s0ns", same, same},
        {"gossip_interval", "0s200000000ns", "0s500000000ns", "0s200000000ns"},
        {"gossip_nodes", "3", same, same},
        {"gossip_to_the_dead", "30s0ns", same, same},
        {"retransmit_mult", "4", same, same},
        {"push_pull_interval", "30s0ns", "60s0ns", "15s0ns"},
        {"reconnect_interval", "30s0ns", same, same},
        {"rejoin_interval", "60s0ns", same, same},
        {"udp_max_payload", "1400", same, same},
        {"max_stream_frame", "8388608", same, same},
        {"max_meta_bytes", "512", same, same},
        {"tcp_timeout", "10s0ns", same, same},
        {"tcp_header_timeout", "1s0ns", same, same},
        {"max_inbound_streams", "64", same, same},
        {"max_inbound_streams_per_ip", "16", same, same},
        {"max_inbound_bytes_per_ip", "None", same, same},
        {"join_retries", "3", same, same},
        {"max_members", "8192", same, same},
        {"max_new_members_per_packet", "1024", same, same},
        {"event_buffer", "1024", same, same},
        {"runtime_threads", "1", same, same},
    };
    // A field added without a row fails here, before any value is compared.
    ASSERT_EQ(std::size(rows), kConfigFieldCount);
    const Config lan = Config::from_preset(Preset::Lan, "node-a");
    const Config wan = Config::from_preset(Preset::Wan, "node-a");
    const Config local = Config::from_preset(Preset::Local, "node-a");
    EXPECT_EQ(lan.preset, Preset::Lan);
    EXPECT_EQ(wan.preset, Preset::Wan);
    EXPECT_EQ(local.preset, Preset::Local);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The table is in the fixed field order.
        ASSERT_EQ(field_name(field_at(i)), r.field);
        // Names and indices must round-trip: config_field of a field's name gives back that same
        // field.
        ASSERT_EQ(config_field(r.field), field_at(i));
        EXPECT_EQ(read_back(lan, field_at(i)), r.lan) << r.field;
        EXPECT_EQ(read_back(wan, field_at(i)), r.wan.empty() ? r.lan : r.wan) << r.field;
        EXPECT_EQ(read_back(local, field_at(i)), r.local.empty() ? r.lan : r.local) << r.field;
    }
    // Lookup is exact. "keys" is not a field (only the derived key_ids is), capitalised names are
    // refused, and the preset is not a field.
    EXPECT_EQ(config_field("keys"), std::nullopt);
    EXPECT_EQ(config_field("Name"), std::nullopt);
    EXPECT_EQ(config_field("preset"), std::nullopt);
}

// refusal_reason gives the text attached to a refused value of each kind. Derived has no text,
// since no value can be written to it.
TEST(ConfigFields, KindsAndRefusalTexts) {
    struct Row {
        std::string_view field;
        FieldKind kind;
    };
    // One field of each kind, with the text a refused value gets.
    const std::pair<FieldKind, std::string_view> reasons[] = {
        {FieldKind::Name, "must be a string or None"},
        {FieldKind::Text, "must be a string"},
        {FieldKind::Address, "must be \"host:port\" with an IP address"},
        {FieldKind::OptionalAddress, "must be \"host:port\" with an IP address, or None"},
        {FieldKind::Seeds, "must be a list of \"host:port\" strings, each host an IP address or a DNS name"},
        {FieldKind::Mapping, "must be a mapping of str to str"},
        {FieldKind::Keys, "must be a list of 32-byte keys, as bytes or base64 text"},
        {FieldKind::Flag, "must be True or False"},
        {FieldKind::Count, "must be a non-negative integer"},
        {FieldKind::SmallCount, "must be a non-negative integer"},
        {FieldKind::OptionalCount, "must be a non-negative integer or None"},
        {FieldKind::Duration, "must be seconds as a non-negative float, or a timedelta"},
        {FieldKind::Derived, ""},
    };
    for (const auto& [kind, reason] : reasons) EXPECT_EQ(refusal_reason(kind), reason);

    const Row rows[] = {
        {"name", FieldKind::Name},
        {"cluster", FieldKind::Text},
        {"bind", FieldKind::Address},
        {"advertise", FieldKind::OptionalAddress},
        {"seeds", FieldKind::Seeds},
        {"meta", FieldKind::Mapping},
        {"key_ids", FieldKind::Derived},
        {"buddy_system", FieldKind::Flag},
        {"runtime_threads", FieldKind::Count},
        {"join_retries", FieldKind::SmallCount},
        {"max_inbound_bytes_per_ip", FieldKind::OptionalCount},
        {"tcp_header_timeout", FieldKind::Duration},
    };
    // The dereference assumes config_field finds every listed name; a name missing from the table
    // would fail here.
    for (const Row& r : rows) EXPECT_EQ(field_kind(*config_field(r.field)), r.kind) << r.field;

    // 6 flags, 11 counts, 6 small counts, 11 durations.
    std::size_t flags = 0, counts = 0, small = 0, durations = 0;
    // Counts the kinds over the whole table, so a field given the wrong kind changes one of the
    // totals below.
    for (std::size_t i = 0; i < kConfigFieldCount; ++i) {
        const FieldKind k = field_kind(field_at(i));
        flags += k == FieldKind::Flag;
        counts += k == FieldKind::Count;
        small += k == FieldKind::SmallCount;
        durations += k == FieldKind::Duration;
    }
    EXPECT_EQ(flags, 6u);
    EXPECT_EQ(counts, 11u);
    EXPECT_EQ(small, 6u);
    EXPECT_EQ(durations, 11u);
}

// Writes through a field's slot a value that none of the presets holds
// (flags, which the presets do not all agree on, are flipped).
struct WriteUnusedValue {
    // The record being written; each overload stores through a slot into this record.
    Config& c;
    void operator()(const FieldSlot<FieldKind::Name>& s) const { s.of(c) = "renamed"; }
    void operator()(const FieldSlot<FieldKind::Text>& s) const { s.of(c) = "other-cluster"; }
    void operator()(const FieldSlot<FieldKind::Address>& s) const { s.of(c) = SocketAddress::v4({10, 9, 9, 9}, 9); }
    void operator()(const FieldSlot<FieldKind::OptionalAddress>& s) const {
        s.of(c) = SocketAddress::v4({10, 9, 9, 8}, 8);
    }
    void operator()(const FieldSlot<FieldKind::Seeds>& s) const { s.of(c) = {HostSeed{"seed.example", 9}}; }
    void operator()(const FieldSlot<FieldKind::Mapping>& s) const { s.of(c) = {{"zone", "b"}}; }
    // Flipping the current value always differs from it, which a fixed value could not promise
    // across presets.
    void operator()(const FieldSlot<FieldKind::Flag>& s) const { s.of(c) = !s.of(c); }
    void operator()(const FieldSlot<FieldKind::Count>& s) const { s.of(c) = 777'777; }
    void operator()(const FieldSlot<FieldKind::SmallCount>& s) const { s.of(c) = 77; }
    void operator()(const FieldSlot<FieldKind::OptionalCount>& s) const { s.of(c) = 77'777'777; }
    void operator()(const FieldSlot<FieldKind::Duration>& s) const { s.of(c) = Duration::from_millis(7'777); }
    // Read-only: the keys it is read from change instead.
    void operator()(const FieldSlot<FieldKind::Derived>&) const { c.keys = keys_of({7}); }
};

// Checked against read_back, which names every member on its own: a row
// that reached another field's storage shows up as two fields changing.
TEST(ConfigFields, EachRowWritesItsOwnFieldAlone) {
    // For each preset and each row, a copy of the preset record gets one write through that row's
    // slot. Afterwards exactly that field must read differently, and all others must read as
    // before.
    for (Preset preset : {Preset::Lan, Preset::Wan, Preset::Local}) {
        const Config base = Config::from_preset(preset, "node-a");
        for (std::size_t i = 0; i < kConfigFieldCount; ++i) {
            const ConfigFieldRow& row = kConfigFields[i];
            ASSERT_EQ(row.field, field_at(i));
            Config changed = base;
            // std::visit picks the overload matching the slot's kind, so the written value has the
            // field's own type.
            std::visit(WriteUnusedValue{changed}, row.slot);
            for (std::size_t j = 0; j < kConfigFieldCount; ++j) {
                const ConfigField other = field_at(j);
                if (j == i)
                    EXPECT_NE(read_back(changed, other), read_back(base, other)) << row.name << " did not change";
                else
                    EXPECT_EQ(read_back(changed, other), read_back(base, other))
                        << "writing " << row.name << " changed " << field_name(other);
            }
        }
    }
}

// The record's core half equals core::preset_settings for the same preset. Preset names
// round-trip, wan's name is lowercase "wan", and "LAN" is refused, so name matching is
// case-sensitive.
TEST(ConfigPresets, TheCorePresetIsTheRecordsProtocolPart) {
    for (Preset p : {Preset::Lan, Preset::Wan, Preset::Local}) {
        EXPECT_EQ(Config::from_preset(p, "n").core, core::preset_settings(p));
        EXPECT_EQ(core::preset_from_name(core::preset_name(p)), p);
    }
    EXPECT_EQ(core::preset_name(Preset::Wan), "wan");
    EXPECT_EQ(core::preset_from_name("LAN"), std::nullopt);
}

// With no name given, one is computed: 8 to 64 bytes long, with a '-' seventh from the end, which
// leaves six characters after it.
TEST(ConfigPresets, DefaultNameIsComputedPerRecord) {
    const Config c = Config::from_preset(Preset::Local);
    EXPECT_GE(c.node.name.size(), 8u);
    EXPECT_LE(c.node.name.size(), 64u);
    EXPECT_EQ(c.node.name[c.node.name.size() - 7], '-');
}

// A record in which every field differs from the lan preset.
Config changed_everywhere() {
    // Starting from local already moves bind and the timings away from lan; every other field is
    // then set to a value lan does not hold. KeepsEveryFieldTheKeysAndThePreset asserts this field
    // by field.
    Config c = Config::from_preset(Preset::Local, "other");
    c.node.bind = SocketAddress::v4({10, 1, 2, 3}, 1);
    c.node.advertise = SocketAddress::v4({10, 1, 2, 4}, 2);
    c.core.cluster = "other-cluster";
    c.node.seeds = {SocketAddress::v4({10, 0, 0, 9}, 7946), HostSeed{"db.example", 80}};
    c.node.resolve_timeout = Duration::from_millis(1500);
    c.node.meta = {{"zone", "b"}, {"rack", ""}};
    c.keys = keys_of({1, 2});
    c.node.insecure_plaintext = true;
    c.core.probe_interval = Duration::from_millis(700);
    c.core.probe_timeout = Duration::from_millis(300);
    c.core.indirect_checks = 9;
    c.core.tcp_fallback_ping = false;
    c.core.suspicion_mult = 9;
    c.core.suspicion_max_mult = 9;
    c.core.expected_confirmations = 9;
    c.core.awareness_max = 9;
    c.core.local_health = false;
    c.core.nacks = false;
    c.core.dynamic_suspicion = false;
    c.core.buddy_system = false;
    c.core.dead_reclaim = Duration::from_secs(9);
    c.core.gossip_interval = Duration::from_millis(90);
    c.core.gossip_nodes = 9;
    c.core.gossip_to_the_dead = Duration::from_secs(9);
    c.core.retransmit_mult = 9;
    c.core.push_pull_interval = Duration::from_secs(9);
    c.core.reconnect_interval = Duration::from_secs(9);
    c.core.rejoin_interval = Duration::from_secs(9);
    c.core.udp_max_payload = 1500;
    c.core.max_stream_frame = 9000;
    c.core.max_meta_bytes = 99;
    c.core.tcp_timeout = Duration::from_secs(9);
    c.node.tcp_header_timeout = Duration::from_secs(9);
    c.node.max_inbound_streams = 9;
    c.node.max_inbound_streams_per_ip = 9;
    c.node.max_inbound_bytes_per_ip = 99999;
    c.core.join_retries = 9;
    c.core.max_members = 9;
    c.core.max_new_members_per_packet = 9;
    c.node.event_buffer = 9;
    c.node.runtime_threads = 9;
    return c;
}

TEST(ConfigCopy, KeepsEveryFieldTheKeysAndThePreset) {
    const Config lan = Config::from_preset(Preset::Lan, "node-a");
    const Config original = changed_everywhere();
    for (std::size_t i = 0; i < kConfigFieldCount; ++i)
        ASSERT_NE(read_back(original, field_at(i)), read_back(lan, field_at(i))) << field_name(field_at(i));

    // The copy compares equal as a whole, keeps the local preset, and reads the same field by
    // field.
    Config copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.preset, Preset::Local);
    for (std::size_t i = 0; i < kConfigFieldCount; ++i)
        EXPECT_EQ(read_back(copy, field_at(i)), read_back(original, field_at(i))) << field_name(field_at(i));

    // The keys are copies in blocks of their own.
    ASSERT_EQ(copy.keys.size(), 2u);
    EXPECT_EQ(copy.keys.keys()[1], original.keys.keys()[1]);
    // Equal keys at different addresses: the copy owns its own key storage.
    EXPECT_NE(copy.keys.keys()[0].bytes().data(), original.keys.keys()[0].bytes().data());

    // Assignment copies too, and a copy changes independently.
    Config assigned = lan;
    assigned = original;
    EXPECT_EQ(assigned, original);
    // Emptying the copy's meta and keys leaves the original with its two pairs and two keys.
    copy.node.meta.clear();
    copy.keys = KeyList{};
    EXPECT_EQ(original.node.meta.size(), 2u);
    EXPECT_EQ(original.keys.size(), 2u);
}

// id_texts gives one id per key, in key order, each being format_key_id of key_id: eight lowercase
// hex characters. An empty list gives no ids.
TEST(ConfigCopy, KeyIdsAreEightLowercaseHexDigitsInKeyOrder) {
    const KeyList keys = keys_of({1, 2, 3});
    const auto ids = keys.id_texts();
    ASSERT_EQ(ids.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], proto::format_key_id(proto::key_id(keys.keys()[i])));
        EXPECT_EQ(ids[i].size(), 8u);
        EXPECT_EQ(ids[i].find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_TRUE(KeyList{}.id_texts().empty());
}

// A keyed lan record that passes validation.
Config keyed() {
    // Lan with one key, so it is sealed and passes validation. Most validation cases change one
    // thing from here.
    Config c = Config::from_preset(Preset::Lan, "node-a");
    c.keys = keys_of({7});
    return c;
}

// Lan without keys, allowed to run unsealed only because insecure_plaintext is set.
Config plain() {
    Config c = Config::from_preset(Preset::Lan, "node-a");
    c.node.insecure_plaintext = true;
    return c;
}

// Validates with the warning off (second argument false) and returns the refusal, or nullopt when
// the record passes.
std::optional<ConfigError> fault_of(const Config& c) {
    auto r = validate_config(c, false);
    if (r) return std::nullopt;
    return r.error();
}

// Each case changes one setting in a passing keyed record and expects validation to report the
// named field and reason text. Some reasons cover cross-field limits: "limits" for a datagram too
// small for any packet, and the size pair for metadata beside a Ping.
TEST(ConfigValidation, EveryRefusalWithItsFieldAndText) {
    struct Case {
        const char* what;
        std::function<void(Config&)> change;
        std::string_view field;
        std::string_view reason;
    };
    // Sixty-five bytes, one over the 64-byte name limit.
    const std::string long_name(65, 'n');
    const Case cases[] = {
        {"no keys on lan", [](Config& c) { c.keys = KeyList{}; }, "keys",
         "are required unless insecure_plaintext is set, or local() binds loopback"},
        {"cluster of 256 bytes", [](Config& c) { c.core.cluster.assign(256, 'c'); }, "cluster",
         "must be at most 255 bytes"},
        {"zero probe_interval", [](Config& c) { c.core.probe_interval = {}; }, "probe_interval", "must be positive"},
        {"probe_timeout equal to probe_interval", [](Config& c) { c.core.probe_timeout = c.core.probe_interval; },
         "probe_timeout", "must be positive and below probe_interval"},
        {"zero probe_timeout", [](Config& c) { c.core.probe_timeout = {}; }, "probe_timeout",
         "must be positive and below probe_interval"},
        {"gossip_interval above probe_interval",
         [](Config& c) {
             // One second and one nanosecond, just above lan's one-second probe_interval.
             c.core.gossip_interval = Duration{1, 1};
         },
         "gossip_interval", "must be positive and at most probe_interval"},
        {"zero suspicion_mult", [](Config& c) { c.core.suspicion_mult = 0; }, "suspicion_mult", "must be positive"},
        {"zero suspicion_max_mult", [](Config& c) { c.core.suspicion_max_mult = 0; }, "suspicion_max_mult",
         "must be at least 1"},
        {"zero expected_confirmations", [](Config& c) { c.core.expected_confirmations = 0; }, "expected_confirmations",
         "must be positive"},
        {"zero retransmit_mult", [](Config& c) { c.core.retransmit_mult = 0; }, "retransmit_mult", "must be positive"},
        {"zero tcp_timeout", [](Config& c) { c.core.tcp_timeout = {}; }, "tcp_timeout", "must be positive"},
        {"zero join_retries", [](Config& c) { c.core.join_retries = 0; }, "join_retries", "must be at least 1"},
        {"zero max_members", [](Config& c) { c.core.max_members = 0; }, "max_members", "must be positive"},
        {"zero max_new_members_per_packet", [](Config& c) { c.core.max_new_members_per_packet = 0; },
         "max_new_members_per_packet", "must be positive"},
        {"limits below the overhead", [](Config& c) { c.core.udp_max_payload = 10; }, "limits",
         "too small to hold the packet overhead"},
        {"metadata limit too large for the datagram", [](Config& c) { c.core.max_meta_bytes = 1400; }, "max_meta_bytes",
         "must leave an Alive that fits a udp_max_payload datagram beside a Ping"},
        {"datagram too small for the metadata limit", [](Config& c) { c.core.udp_max_payload = 600; },
         "udp_max_payload", "must fit an Alive with max_meta_bytes of metadata beside a Ping"},
        {"empty name", [](Config& c) { c.node.name.clear(); }, "name", "must be 1 to 64 bytes"},
        {"name of 65 bytes", [&](Config& c) { c.node.name = long_name; }, "name", "must be 1 to 64 bytes"},
        {"empty meta key",
         [](Config& c) {
             // The empty key is the second pair, so the check must look past the first.
             c.node.meta = {{"a", "1"}, {"", "2"}};
         },
         "meta", "keys must be non-empty"},
        {"repeated meta key",
         [](Config& c) {
             // "a" repeats at the third pair, with a different pair in between.
             c.node.meta = {{"a", "1"}, {"b", ""}, {"a", "2"}};
         },
         "meta", "keys must be unique"},
        {"meta beyond max_meta_bytes",
         [](Config& c) {
             // A single 600-byte key alone encodes past lan's 512-byte limit.
             c.node.meta = {{std::string(600, 'k'), ""}};
         },
         "meta", "must encode to at most max_meta_bytes"},
        {"zero runtime_threads", [](Config& c) { c.node.runtime_threads = 0; }, "runtime_threads",
         "must be at least 1"},
        {"zero max_inbound_streams", [](Config& c) { c.node.max_inbound_streams = 0; }, "max_inbound_streams",
         "must be at least 1"},
        {"zero max_inbound_streams_per_ip", [](Config& c) { c.node.max_inbound_streams_per_ip = 0; },
         "max_inbound_streams_per_ip", "must be at least 1"},
        {"byte budget below one frame", [](Config& c) { c.node.max_inbound_bytes_per_ip = 8388611; },
         "max_inbound_bytes_per_ip", "must hold one max_stream_frame frame and its 4-byte length prefix"},
        {"zero tcp_header_timeout", [](Config& c) { c.node.tcp_header_timeout = {}; }, "tcp_header_timeout",
         "must be positive"},
        {"zero event_buffer", [](Config& c) { c.node.event_buffer = 0; }, "event_buffer", "must be at least 1"},
    };
    // The unchanged record must pass, so each refusal below comes from its own change. The budget
    // case uses 8388611, one below lan's 8388608-byte frame plus its 4-byte prefix.
    ASSERT_EQ(fault_of(keyed()), std::nullopt);
    for (const Case& c : cases) {
        Config config = keyed();
        c.change(config);
        const auto fault = fault_of(config);
        ASSERT_TRUE(fault.has_value()) << c.what;
        EXPECT_EQ(fault->field, c.field) << c.what;
        EXPECT_EQ(fault->reason, c.reason) << c.what;
    }
}

// Validation reports only the first fault. Each case pairs two or more faults, fixing this order:
// keys, the core settings, name, meta, runtime_threads, max_inbound_streams, then the later
// limits, with max_inbound_bytes_per_ip before tcp_header_timeout and that before event_buffer.
TEST(ConfigValidation, FirstFaultInTheFixedOrderWins) {
    struct Case {
        const char* what;
        std::function<void(Config&)> change;
        std::string_view field;
    };
    const Case cases[] = {
        {"keys before the core and the name",
         [](Config& c) {
             c.keys = KeyList{};
             c.core.probe_interval = {};
             c.node.name.clear();
         },
         "keys"},
        {"core before the name",
         [](Config& c) {
             c.core.join_retries = 0;
             c.node.name.clear();
         },
         "join_retries"},
        {"name before meta",
         [](Config& c) {
             c.node.name.clear();
             c.node.meta = {{"", ""}};
         },
         "name"},
        {"meta before runtime_threads",
         [](Config& c) {
             c.node.meta = {{"a", ""}, {"a", ""}};
             c.node.runtime_threads = 0;
         },
         "meta"},
        {"runtime_threads before the network limits",
         [](Config& c) {
             c.node.runtime_threads = 0;
             c.node.max_inbound_streams = 0;
         },
         "runtime_threads"},
        {"max_inbound_streams before the rest of the limits",
         [](Config& c) {
             c.node.max_inbound_streams = 0;
             c.node.max_inbound_streams_per_ip = 0;
             c.node.event_buffer = 0;
         },
         "max_inbound_streams"},
        {"the byte budget before tcp_header_timeout",
         [](Config& c) {
             // A zero budget is also below one frame plus its prefix, so it is refused as a budget
             // fault.
             c.node.max_inbound_bytes_per_ip = 0;
             c.node.tcp_header_timeout = {};
         },
         "max_inbound_bytes_per_ip"},
        {"tcp_header_timeout before event_buffer",
         [](Config& c) {
             c.node.tcp_header_timeout = {};
             c.node.event_buffer = 0;
         },
         "tcp_header_timeout"},
    };
    for (const Case& c : cases) {
        Config config = keyed();
        c.change(config);
        const auto fault = fault_of(config);
        ASSERT_TRUE(fault.has_value()) << c.what;
        EXPECT_EQ(fault->field, c.field) << c.what;
    }
}

// Pairs are checked one at a time, in order. For each pair the key is checked before the running
// size: {"a",""} encodes to 3 bytes, so a limit of 3 admits the first pair, and the repeat on the
// second is reported instead of the overflow.
TEST(ConfigValidation, MetadataFaultsInPairOrder) {
    struct Case {
        std::vector<MetaPair> meta;
        std::uint64_t limit;
        std::string_view reason;  // empty: passes
    };
    const std::string k509(509, 'k');  // 2-byte length, 509 bytes, 1-byte length: 512
    const Case cases[] = {
        {{}, 0, ""},
        {{{"a", ""}}, 0, "must encode to at most max_meta_bytes"},
        {{{k509, ""}}, 512, ""},
        {{{k509, "v"}}, 512, "must encode to at most max_meta_bytes"},
        // The first pair at fault decides.
        {{{k509, "v"}, {"", ""}}, 512, "must encode to at most max_meta_bytes"},
        {{{"", ""}, {k509, "v"}}, 512, "keys must be non-empty"},
        {{{"a", "x"}, {"a", "y"}, {"", ""}}, 512, "keys must be unique"},
        {{{"a", "x"}, {"A", "y"}}, 512, ""},
        {{{"a", ""}, {"b", ""}}, 5, "must encode to at most max_meta_bytes"},
        {{{"a", ""}, {"a", ""}}, 3, "keys must be unique"},
    };
    // The limit is set before the pairs on a keyed lan record, so only the metadata can fail.
    for (const Case& c : cases) {
        Config config = keyed();
        config.core.max_meta_bytes = c.limit;
        config.node.meta = c.meta;
        const auto fault = fault_of(config);
        if (c.reason.empty()) {
            // Six bytes against a limit of 5 fails on size, while "a" and "A" differ byte for byte
            // and pass.
            EXPECT_EQ(fault, std::nullopt) << c.meta.size() << " pairs, limit " << c.limit;
        } else {
            ASSERT_TRUE(fault.has_value()) << c.reason;
            EXPECT_EQ(fault->field, "meta");
            EXPECT_EQ(fault->reason, c.reason);
        }
    }
}

// The largest metadata limit a 1400-byte plaintext datagram allows, and the
// smallest plaintext datagram for the preset's 512 bytes of metadata.
constexpr std::uint64_t kPlainMetaLimit = 1127;
// Both constants leave 273 bytes of other overhead beside the metadata: 1400 − 1127 and 785 − 512.
// Moving one limit therefore moves the other's boundary byte for byte.
constexpr std::uint64_t kPlainPayloadFor512 = 785;

// Sealed runs the edge 36 bytes tighter. A sealed 1400-byte datagram holds at most 1091 bytes of
// metadata, and 512 bytes of metadata needs at least 821. Which field is blamed depends on the
// case: the metadata limit when the datagram is 1400 bytes, the datagram otherwise.
TEST(ConfigValidation, SizeLimitBoundariesPlainAndSealed) {
    // With a 1400-byte datagram the metadata limit is the one at fault; the
    // sealed header takes 36 bytes more than the plaintext one.
    struct Case {
        bool sealed;
        std::uint64_t udp_max_payload;
        std::uint64_t max_meta_bytes;
        std::string_view field;  // empty: passes
    };
    const Case cases[] = {
        {false, 1400, kPlainMetaLimit, ""},        {false, 1400, kPlainMetaLimit + 1, "max_meta_bytes"},
        {true, 1400, kPlainMetaLimit - 36, ""},    {true, 1400, kPlainMetaLimit - 35, "max_meta_bytes"},
        {false, kPlainPayloadFor512, 512, ""},     {false, kPlainPayloadFor512 - 1, 512, "udp_max_payload"},
        {true, kPlainPayloadFor512 + 36, 512, ""}, {true, kPlainPayloadFor512 + 35, 512, "udp_max_payload"},
    };
    for (const Case& c : cases) {
        // Unkeyed records must set insecure_plaintext to pass at all, so plain() supplies it.
        Config config = c.sealed ? keyed() : plain();
        config.core.udp_max_payload = c.udp_max_payload;
        config.core.max_meta_bytes = c.max_meta_bytes;
        const auto fault = fault_of(config);
        // Names the case in any failure, such as "sealed 1400/1092".
        const std::string what = std::string(c.sealed ? "sealed " : "plain ") + std::to_string(c.udp_max_payload) +
                                 "/" + std::to_string(c.max_meta_bytes);
        if (c.field.empty()) {
            EXPECT_EQ(fault, std::nullopt) << what;
        } else {
            ASSERT_TRUE(fault.has_value()) << what;
            EXPECT_EQ(fault->field, c.field) << what;
        }
    }

    // One whole frame and its prefix is the smallest byte budget.
    for (const auto& [budget, passes] :
         {std::pair{std::optional<std::uint64_t>{}, true}, std::pair{std::optional<std::uint64_t>{8388612}, true},
          std::pair{std::optional<std::uint64_t>{8388611}, false}}) {
        // No budget passes. 8388612, lan's 8388608-byte frame plus its 4-byte prefix, passes; one
        // byte less is refused.
        Config config = keyed();
        config.node.max_inbound_bytes_per_ip = budget;
        EXPECT_EQ(fault_of(config).has_value(), !passes) << budget.value_or(0);
    }
    Config max_frame = keyed();
    // Adding the 4-byte prefix to a frame size of UINT64_MAX − 1 would wrap around. The check must
    // clamp the sum at UINT64_MAX, so a budget of UINT64_MAX passes.
    max_frame.core.max_stream_frame = UINT64_MAX - 1;
    max_frame.node.max_inbound_bytes_per_ip = UINT64_MAX;
    EXPECT_EQ(fault_of(max_frame), std::nullopt) << "the sum saturates";

    Config header = keyed();
    // One nanosecond already counts as positive.
    header.node.tcp_header_timeout = Duration{0, 1};
    EXPECT_EQ(fault_of(header), std::nullopt);

    Config names = keyed();
    // Exactly 64 bytes is the largest name accepted.
    names.node.name.assign(64, 'n');
    EXPECT_EQ(fault_of(names), std::nullopt);
    std::string wide;
    for (int i = 0; i < 22; ++i) wide += "\xe2\x82\xac";  // 22 characters, 66 bytes
    names.node.name = wide;
    // The limit counts bytes: 66 bytes fail even though only 22 characters are written.
    ASSERT_TRUE(fault_of(names).has_value());
    EXPECT_EQ(fault_of(names)->field, "name");
}

// Without keys, only the local preset bound to a loopback address passes. Any 127.x address and
// the IPv6 loopback count; the wildcard, an IPv4-mapped loopback and ordinary addresses do not.
// Lan and wan are refused even on loopback, and every refusal names "keys".
TEST(ConfigValidation, PlaintextOnlyByChoiceOrOnLocalLoopback) {
    struct Case {
        Preset preset;
        const char* bind;
        bool passes;
    };
    const Case cases[] = {
        {Preset::Local, "127.0.0.1:7946", true}, {Preset::Local, "127.0.0.2:7946", true},
        {Preset::Local, "[::1]:7946", true},     {Preset::Local, "0.0.0.0:7946", false},
        {Preset::Local, "[::]:7946", false},     {Preset::Local, "[::ffff:127.0.0.1]:7946", false},
        {Preset::Local, "10.0.0.1:7946", false}, {Preset::Lan, "127.0.0.1:7946", false},
        {Preset::Wan, "127.0.0.1:7946", false},  {Preset::Lan, "0.0.0.0:7946", false},
    };
    for (const Case& c : cases) {
        Config config = Config::from_preset(c.preset, "node-a");
        config.node.bind = *SocketAddress::parse(c.bind);
        const auto result = validate_config(config, false);
        EXPECT_EQ(result.ok(), c.passes) << c.bind;
        if (result) {
            // A passing unkeyed record yields no security keys, so the node runs unsealed.
            EXPECT_FALSE(result->core.security.has_value());
        } else {
            EXPECT_EQ(result.error().field, "keys");
        }
    }
}

// With keys set, the node seals even though insecure_plaintext is set. The security list copies
// the keys in list order, and no warning is logged, because plaintext is not used.
TEST(ConfigValidation, KeysSealEvenWhenPlaintextIsAllowed) {
    Config config = keyed();
    config.keys = keys_of({3, 4});
    config.node.insecure_plaintext = true;
    log_capture().set_min_level(log::Level::Trace);
    log_capture().clear();
    const auto result = validate_config(config, true);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->core.security.has_value());
    ASSERT_EQ(result->core.security->size(), 2u);
    EXPECT_EQ((*result->core.security)[0], key_of(3));
    EXPECT_EQ((*result->core.security)[1], key_of(4));
    EXPECT_TRUE(log_capture().records().empty());
}

// The second argument asks for the plaintext warning: it is silent with false, and logs one Warn
// record under "_corvane::config" with true.
TEST(ConfigValidation, PlaintextByChoiceWarnsOnlyWhenAsked) {
    log_capture().set_min_level(log::Level::Trace);
    log_capture().clear();
    ASSERT_TRUE(validate_config(plain(), false).ok());
    EXPECT_TRUE(log_capture().records().empty());

    // Logged before the later checks, so a failing start has logged it too.
    Config failing = plain();
    // The event_buffer fault lies after the plaintext decision, so validation fails only after the
    // warning has been logged.
    failing.node.event_buffer = 0;
    ASSERT_FALSE(validate_config(failing, true).ok());
    const auto records = log_capture().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "_corvane::config");
    EXPECT_EQ(records[0].message, "running without encryption: insecure_plaintext is set");
    EXPECT_TRUE(records[0].fields.empty());

    // A local node on loopback runs in plaintext without a word.
    log_capture().clear();
    // Local on loopback passes without a warning, even with warnings requested.
    ASSERT_TRUE(validate_config(Config::from_preset(Preset::Local, "n"), true).ok());
    EXPECT_TRUE(log_capture().records().empty());
}

// Validation builds the node settings and leaves the record unchanged. Seeds split by kind into
// address seeds and host seeds, each list keeping its relative order. Unset limits take lan's
// values.
TEST(ConfigValidation, BuildsTheNodeSettingsAndLeavesTheRecord) {
    Config config = keyed();
    config.node.seeds = {HostSeed{"b.example", 1}, SocketAddress::v4({10, 0, 0, 1}, 7946), HostSeed{"a.example", 2},
                         SocketAddress::v4({10, 0, 0, 2}, 7946)};
    config.node.meta = {{"zone", "a"}, {"rack", ""}};
    config.node.advertise = SocketAddress::v4({10, 9, 9, 9}, 7946);
    config.node.max_inbound_bytes_per_ip = 1u << 30;
    const Config before = config;

    const auto result = validate_config(config, false);
    ASSERT_TRUE(result.ok());
    const NetConfig& net = *result;
    EXPECT_EQ(net.core.settings(), config.core);
    EXPECT_EQ(net.name, "node-a");
    // Each pair is encoded as key length, key bytes, value length, value bytes, in pair order.
    // "zone" gives 4 then its letters, and the empty value of "rack" ends in a single 0.
    const proto::Bytes meta{4, 'z', 'o', 'n', 'e', 1, 'a', 4, 'r', 'a', 'c', 'k', 0};
    EXPECT_EQ(net.meta, meta);
    EXPECT_EQ(net.seed_addrs, (std::vector<SocketAddress>{SocketAddress::v4({10, 0, 0, 1}, 7946),
                                                          SocketAddress::v4({10, 0, 0, 2}, 7946)}));
    EXPECT_EQ(net.seed_hosts, (std::vector<HostSeed>{HostSeed{"b.example", 1}, HostSeed{"a.example", 2}}));
    EXPECT_EQ(net.resolve_timeout, config.node.resolve_timeout);
    EXPECT_EQ(net.bind, config.node.bind);
    EXPECT_EQ(net.advertise, config.node.advertise);
    EXPECT_EQ(net.max_inbound_streams, 64u);
    EXPECT_EQ(net.max_inbound_streams_per_ip, 16u);
    EXPECT_EQ(net.max_inbound_bytes_per_ip, std::optional<std::uint64_t>{1u << 30});
    EXPECT_EQ(net.tcp_header_timeout, Duration::from_secs(1));
    EXPECT_EQ(net.event_buffer, 1024u);
    EXPECT_EQ(config, before);
    // The settings hold their own copies of the key bytes, not views into the record.
    EXPECT_NE((*net.core.security)[0].bytes().data(), config.keys.keys()[0].bytes().data());
}

// encode_meta reports key faults as MetaFault values. meta_key_reason turns those into the texts
// that validation puts on the "meta" field.
TEST(MetaEncoder, RepeatedKeysHaveTheirOwnReason) {
    const std::vector<MetaPair> repeated{{"a", "1"}, {"b", "2"}, {"a", "3"}};
    auto r = encode_meta(repeated, 512);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MetaFault::RepeatedKey);
    EXPECT_EQ(meta_key_reason(MetaFault::RepeatedKey), "keys must be unique");
    EXPECT_EQ(meta_key_reason(MetaFault::EmptyKey), "keys must be non-empty");

    const std::vector<MetaPair> empty_key{{"a", "1"}, {"", "2"}};
    ASSERT_FALSE(encode_meta(empty_key, 512).ok());
    EXPECT_EQ(encode_meta(empty_key, 512).error(), MetaFault::EmptyKey);

    // Keys compare byte for byte; values may repeat and be empty.
    const std::vector<MetaPair> fine{{"a", ""}, {"A", ""}, {"ab", ""}};
    auto ok = encode_meta(fine, 512);
    ASSERT_TRUE(ok.ok());
    // Keys differing only in case, or one a prefix of another, all pass, and an empty value is
    // encoded as length 0.
    EXPECT_EQ(*ok, (proto::Bytes{1, 'a', 0, 1, 'A', 0, 2, 'a', 'b', 0}));
    // An empty list encodes to no bytes, so even a zero limit passes.
    EXPECT_TRUE(encode_meta({}, 0)->empty());
}

TEST(MetaEncoder, LongListsFindTheFirstRepeatWhereverItIs) {
    // Past a few keys the check switches from a scan to a set: repeats on
    // either side of that switch, and across it, must be found alike.
    auto tags = [](std::size_t n) {
        std::vector<MetaPair> pairs;
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back("k" + std::to_string(i), "v");
        return pairs;
    };
    // Unique keys k0, k1, and so on must pass at every size under a limit of 1u << 20, which is
    // far above what these lists encode to.
    for (std::size_t n : {2u, 15u, 16u, 17u, 40u, 5000u}) {
        auto unique = tags(n);
        EXPECT_TRUE(encode_meta(unique, 1u << 20).ok()) << n;
        // At the second, middle and last positions, the test copies first the neighbour's key (an
        // adjacent repeat) and then the first key (a distant repeat). Position zero is skipped
        // because it has no earlier pair to copy.
        for (std::size_t at : {std::size_t{1}, n / 2, n - 1}) {
            if (at == 0) continue;
            auto pairs = unique;
            pairs[at].first = pairs[at - 1].first;
            auto r = encode_meta(pairs, 1u << 20);
            ASSERT_FALSE(r.ok()) << n << " " << at;
            EXPECT_EQ(r.error(), MetaFault::RepeatedKey) << n << " " << at;
            pairs = unique;
            pairs[at].first = pairs[0].first;
            EXPECT_FALSE(encode_meta(pairs, 1u << 20).ok()) << n << " " << at;
        }
    }
    // An empty key after a repeat still reports the repeat, which comes first.
    auto pairs = tags(30);
    // The repeat of k3 at index 20 comes before the empty key at index 25, so the repeat is
    // reported.
    pairs[20].first = "k3";
    pairs[25].first = "";
    EXPECT_EQ(encode_meta(pairs, 1u << 20).error(), MetaFault::RepeatedKey);
}

// An IP literal with a port parses to an address seed; anything else that is a valid host name
// with a port becomes a host seed. Surrounding whitespace and one trailing dot are dropped, a
// leading '+' or leading zeros in the port are accepted, and the host keeps its case. No port, an
// empty or out-of-range port, an empty host, an unbracketed IPv6 address, a leading hyphen, an
// empty label or a space are refused.
TEST(SeedText, AddressesAndHostSeeds) {
    struct Case {
        const char* text;
        std::optional<Seed> seed;
    };
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // Three 63-byte labels, a 61-byte label and three dots make 253 bytes, the longest host
    // accepted; host254 is one byte over.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string host254 = host253 + "b";
    const Case cases[] = {
        {"10.0.0.1:7946", Seed{SocketAddress::v4({10, 0, 0, 1}, 7946)}},
        {"[::1]:7946", Seed{SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946)}},
        {"  db.example:7946\t", Seed{HostSeed{"db.example", 7946}}},
        {"db.example.:7946", Seed{HostSeed{"db.example", 7946}}},
        {"localhost:+80", Seed{HostSeed{"localhost", 80}}},
        {"under_score.example:1", Seed{HostSeed{"under_score.example", 1}}},
        {"Db.Example:007", Seed{HostSeed{"Db.Example", 7}}},
        {"db.example", std::nullopt},
        {"db.example:", std::nullopt},
        {"db.example:65536", std::nullopt},
        {"db.example:-1", std::nullopt},
        {"db.example:+", std::nullopt},
        {":7946", std::nullopt},
        {"::1:7946", std::nullopt},
        {"-db.example:7946", std::nullopt},
        {"a..b:7946", std::nullopt},
        {"a b:7946", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_seed(c.text), c.seed) << c.text;
    // A label may be at most 63 bytes: 63 passes and 64 is refused.
    EXPECT_EQ(parse_seed(label63 + ".x:1"), (Seed{HostSeed{label63 + ".x", 1}}));
    EXPECT_EQ(parse_seed(label64 + ".x:1"), std::nullopt);
    EXPECT_EQ(parse_seed(host253 + ":1"), (Seed{HostSeed{host253, 1}}));
    EXPECT_EQ(parse_seed(host254 + ":1"), std::nullopt);

    // parse_socket_addr trims whitespace but accepts only an IP address with a port. Host names
    // and a missing port are refused.
    EXPECT_EQ(parse_socket_addr(" 1.2.3.4:80 "), SocketAddress::v4({1, 2, 3, 4}, 80));
    EXPECT_EQ(parse_socket_addr("db.example:7946"), std::nullopt);
    EXPECT_EQ(parse_socket_addr("1.2.3.4"), std::nullopt);
    // The view's length of 11 keeps the embedded NUL and what follows it, so the text cannot pass
    // by ending early.
    EXPECT_EQ(parse_socket_addr(std::string_view("1.2.3.4\0x:80", 11)), std::nullopt);

    // seed_text writes host:port and brackets IPv6, so parsed seeds round-trip to their text.
    EXPECT_EQ(seed_text(Seed{HostSeed{"db.example", 7946}}), "db.example:7946");
    EXPECT_EQ(seed_text(*parse_seed("[::1]:7946")), "[::1]:7946");
}

}  // namespace
}  // namespace corvane::net
