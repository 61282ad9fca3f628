// The table of the settings record's fields, and the checks that keep it
// whole: every field has its row, and every row a member of its own.
#include "net/config_field_table.hpp"

#include <type_traits>

namespace corvane::net {

namespace {

using CS = core::CoreSettings;
using NS = NodeSettings;

// Builds a row whose slot points into the protocol settings and leaves `in_node` null; the kind
// `K` fixes the member's type, so passing a member of the wrong type for the kind does not
// compile.
template <FieldKind K>
constexpr ConfigFieldRow core_field(ConfigField field, std::string_view name,
                                    typename FieldSlot<K>::Value CS::*member) noexcept {
    return {field, name, K, FieldSlot<K>{member, nullptr}};
}

// Mirror of `core_field` for the node's own settings: `in_core` stays null and `in_node` holds the
// member.
template <FieldKind K>
constexpr ConfigFieldRow node_field(ConfigField field, std::string_view name,
                                    typename FieldSlot<K>::Value NS::*member) noexcept {
    return {field, name, K, FieldSlot<K>{nullptr, member}};
}

// A row with no member at all; its slot reads the key list, so there is nothing to point at or to
// write.
constexpr ConfigFieldRow derived_field(ConfigField field, std::string_view name) noexcept {
    return {field, name, FieldKind::Derived, FieldSlot<FieldKind::Derived>{}};
}

}  // namespace

// Rows follow the enum's order. A row left out here is value-initialized with an empty name, and a
// row out of place breaks the index check, so either fault stops the build at the `static_assert`
// below.
constexpr std::array<ConfigFieldRow, kConfigFieldCount> kConfigFields{{
    // clang-format off
    node_field<FieldKind::Name>(ConfigField::name, "name", &NS::name),
    node_field<FieldKind::Address>(ConfigField::bind, "bind", &NS::bind),
    node_field<FieldKind::OptionalAddress>(ConfigField::advertise, "advertise", &NS::advertise),
    core_field<FieldKind::Text>(ConfigField::cluster, "cluster", &CS::cluster),
    node_field<FieldKind::Seeds>(ConfigField::seeds, "seeds", &NS::seeds),
    node_field<FieldKind::Duration>(ConfigField::resolve_timeout, "resolve_timeout", &NS::resolve_timeout),
    node_field<FieldKind::Mapping>(ConfigField::meta, "meta", &NS::meta),
    derived_field(ConfigField::key_ids, "key_ids"),
    node_field<FieldKind::Flag>(ConfigField::insecure_plaintext, "insecure_plaintext", &NS::insecure_plaintext),
    core_field<FieldKind::Duration>(ConfigField::probe_interval, "probe_interval", &CS::probe_interval),
    core_field<FieldKind::Duration>(ConfigField::probe_timeout, "probe_timeout", &CS::probe_timeout),
    core_field<FieldKind::Count>(ConfigField::indirect_checks, "indirect_checks", &CS::indirect_checks),
    core_field<FieldKind::Flag>(ConfigField::tcp_fallback_ping, "tcp_fallback_ping", &CS::tcp_fallback_ping),
    core_field<FieldKind::SmallCount>(ConfigField::suspicion_mult, "suspicion_mult", &CS::suspicion_mult),
    core_field<FieldKind::SmallCount>(ConfigField::suspicion_max_mult, "suspicion_max_mult", &CS::suspicion_max_mult),
    core_field<FieldKind::SmallCount>(ConfigField::expected_confirmations, "expected_confirmations", &CS::expected_confirmations),
    core_field<FieldKind::SmallCount>(ConfigField::awareness_max, "awareness_max", &CS::awareness_max),
    core_field<FieldKind::Flag>(ConfigField::local_health, "local_health", &CS::local_health),
    core_field<FieldKind::Flag>(ConfigField::nacks, "nacks", &CS::nacks),
    core_field<FieldKind::Flag>(ConfigField::dynamic_suspicion, "dynamic_suspicion", &CS::dynamic_suspicion),
    core_field<FieldKind::Flag>(ConfigField::buddy_system, "buddy_system", &CS::buddy_system),
    core_field<FieldKind::Duration>(ConfigField::dead_reclaim, "dead_reclaim", &CS::dead_reclaim),
    core_field<FieldKind::Duration>(ConfigField::gossip_interval, "gossip_interval", &CS::gossip_interval),
    core_field<FieldKind::Count>(ConfigField::gossip_nodes, "gossip_nodes", &CS::gossip_nodes),
    core_field<FieldKind::Duration>(ConfigField::gossip_to_the_dead, "gossip_to_the_dead", &CS::gossip_to_the_dead),
    core_field<FieldKind::SmallCount>(ConfigField::retransmit_mult, "retransmit_mult", &CS::retransmit_mult),
    core_field<FieldKind::Duration>(ConfigField::push_pull_interval, "push_pull_interval", &CS::push_pull_interval),
    core_field<FieldKind::Duration>(ConfigField::reconnect_interval, "reconnect_interval", &CS::reconnect_interval),
    core_field<FieldKind::Duration>(ConfigField::rejoin_interval, "rejoin_interval", &CS::rejoin_interval),
    core_field<FieldKind::Count>(ConfigField::udp_max_payload, "udp_max_payload", &CS::udp_max_payload),
    core_field<FieldKind::Count>(ConfigField::max_stream_frame, "max_stream_frame", &CS::max_stream_frame),
    core_field<FieldKind::Count>(ConfigField::max_meta_bytes, "max_meta_bytes", &CS::max_meta_bytes),
    core_field<FieldKind::Duration>(ConfigField::tcp_timeout, "tcp_timeout", &CS::tcp_timeout),
    node_field<FieldKind::Duration>(ConfigField::tcp_header_timeout, "tcp_header_timeout", &NS::tcp_header_timeout),
    node_field<FieldKind::Count>(ConfigField::max_inbound_streams, "max_inbound_streams", &NS::max_inbound_streams),
    node_field<FieldKind::Count>(ConfigField::max_inbound_streams_per_ip, "max_inbound_streams_per_ip", &NS::max_inbound_streams_per_ip),
    node_field<FieldKind::OptionalCount>(ConfigField::max_inbound_bytes_per_ip, "max_inbound_bytes_per_ip", &NS::max_inbound_bytes_per_ip),
    core_field<FieldKind::SmallCount>(ConfigField::join_retries, "join_retries", &CS::join_retries),
    core_field<FieldKind::Count>(ConfigField::max_members, "max_members", &CS::max_members),
    core_field<FieldKind::Count>(ConfigField::max_new_members_per_packet, "max_new_members_per_packet", &CS::max_new_members_per_packet),
    node_field<FieldKind::Count>(ConfigField::event_buffer, "event_buffer", &NS::event_buffer),
    node_field<FieldKind::Count>(ConfigField::runtime_threads, "runtime_threads", &NS::runtime_threads),
    // clang-format on
}};

namespace {

// Two slots of the same kind that name the same member.
template <FieldKind K>
constexpr bool same_storage(const FieldSlot<K>& a, const FieldSlot<K>& b) noexcept {
    // A Derived slot holds no member, so two of them always count as shared, which lets at most
    // one Derived row pass the check.
    if constexpr (K == FieldKind::Derived) {
        return true;
    } else {
        // Each side requires its own pointer to be non-null before comparing, so two node-side
        // slots are not judged equal merely because both `in_core` pointers are null.
        return (a.in_core && a.in_core == b.in_core) || (a.in_node && a.in_node == b.in_node);
    }
}

// Each row sits at its field's index, points at exactly one member and
// shares that member with no other row, and no two rows share a name: a
// field cannot be left out, or read and written through another's storage.
consteval bool rows_are_sound() {
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        const ConfigFieldRow& row = kConfigFields[i];
        // The enum value must equal the position: for example, the `probe_interval` row must sit
        // at index 9, where `field_row` will look for it.
        if (static_cast<std::size_t>(row.field) != i || row.name.empty()) return false;
        const bool one_member = std::visit(
            [&](const auto& slot) {
                // The kind is taken from the slot's type, not from the row's `kind` field, so the
                // next check catches a row whose declared kind disagrees with its storage.
                constexpr FieldKind kind = std::decay_t<decltype(slot)>::kind;
                if (row.kind != kind) return false;
                if constexpr (kind == FieldKind::Derived)
                    return true;
                else
                    return (slot.in_core == nullptr) != (slot.in_node == nullptr);
            },
            row.slot);
        if (!one_member) return false;
        // Only earlier rows are compared, so each pair of rows is checked once, making the whole
        // pass quadratic in the row count but at compile time.
        for (std::size_t j = 0; j < i; ++j) {
            const ConfigFieldRow& other = kConfigFields[j];
            if (other.name == row.name) return false;
            // Storage is compared only between slots of the same alternative, because `std::get`
            // below needs the other slot to hold the same type as this one.
            if (other.slot.index() != row.slot.index()) continue;
            const bool shared = std::visit(
                [&](const auto& slot) {
                    return same_storage(slot, std::get<std::decay_t<decltype(slot)>>(other.slot));
                },
                row.slot);
            if (shared) return false;
        }
    }
    return true;
}

// Any broken rule above makes this fail, so a bad table never builds.
static_assert(rows_are_sound());

}  // namespace

// Linear scan over the rows; names are unique by the check above, so the first match is the only
// one, and a name with no row, such as "keys", gives nullopt.
std::optional<ConfigField> config_field(std::string_view name) noexcept {
    for (const ConfigFieldRow& row : kConfigFields)
        if (row.name == name) return row.field;
    return std::nullopt;
}

// Every kind that users write has its own message, including `Keys`, which is written but has no
// readable row.
std::string_view refusal_reason(FieldKind kind) noexcept {
    switch (kind) {
        case FieldKind::Name:
            return "must be a string or None";
        case FieldKind::Text:
            return "must be a string";
        case FieldKind::Address:
            return "must be \"host:port\" with an IP address";
        case FieldKind::OptionalAddress:
            return "must be \"host:port\" with an IP address, or None";
        case FieldKind::Seeds:
            return "must be a list of \"host:port\" strings, each host an IP address or a DNS name";
        case FieldKind::Mapping:
            return "must be a mapping of str to str";
        case FieldKind::Keys:
            return "must be a list of 32-byte keys, as bytes or base64 text";
        case FieldKind::Flag:
            return "must be True or False";
        case FieldKind::Count:
        case FieldKind::SmallCount:
            return "must be a non-negative integer";
        case FieldKind::OptionalCount:
            return "must be a non-negative integer or None";
        case FieldKind::Duration:
            return "must be seconds as a non-negative float, or a timedelta";
        case FieldKind::Derived:
            break;
    }
    // Reached for Derived, which takes no written value and so gets the empty view.
    return {};
}

}  // namespace corvane::net
