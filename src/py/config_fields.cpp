#include "py/config_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/seed_text.hpp"
#include "net/sockets.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

using net::ConfigField;
using net::FieldKind;
using F = ConfigField;

// Where each typed field lives. Templates so that one table serves reading
// (const record) and writing.
template <class C>
auto* duration_slot(C& c, ConfigField f) noexcept {
    switch (f) {
        case F::resolve_timeout:
            return &c.node.resolve_timeout;
        case F::tcp_header_timeout:
            return &c.node.tcp_header_timeout;
        case F::probe_interval:
            return &c.core.probe_interval;
        case F::probe_timeout:
            return &c.core.probe_timeout;
        case F::dead_reclaim:
            return &c.core.dead_reclaim;
        case F::gossip_interval:
            return &c.core.gossip_interval;
        case F::gossip_to_the_dead:
            return &c.core.gossip_to_the_dead;
        case F::push_pull_interval:
            return &c.core.push_pull_interval;
        case F::reconnect_interval:
            return &c.core.reconnect_interval;
        case F::rejoin_interval:
            return &c.core.rejoin_interval;
        default:
            return &c.core.tcp_timeout;
    }
}

template <class C>
auto* count_slot(C& c, ConfigField f) noexcept {
    switch (f) {
        case F::indirect_checks:
            return &c.core.indirect_checks;
        case F::gossip_nodes:
            return &c.core.gossip_nodes;
        case F::udp_max_payload:
            return &c.core.udp_max_payload;
        case F::max_stream_frame:
            return &c.core.max_stream_frame;
        case F::max_meta_bytes:
            return &c.core.max_meta_bytes;
        case F::max_members:
            return &c.core.max_members;
        case F::max_new_members_per_packet:
            return &c.core.max_new_members_per_packet;
        case F::max_inbound_streams:
            return &c.node.max_inbound_streams;
        case F::max_inbound_streams_per_ip:
            return &c.node.max_inbound_streams_per_ip;
        case F::event_buffer:
            return &c.node.event_buffer;
        default:
            return &c.node.runtime_threads;
    }
}

template <class C>
auto* small_count_slot(C& c, ConfigField f) noexcept {
    switch (f) {
        case F::suspicion_mult:
            return &c.core.suspicion_mult;
        case F::suspicion_max_mult:
            return &c.core.suspicion_max_mult;
        case F::expected_confirmations:
            return &c.core.expected_confirmations;
        case F::awareness_max:
            return &c.core.awareness_max;
        case F::retransmit_mult:
            return &c.core.retransmit_mult;
        default:
            return &c.core.join_retries;
    }
}

template <class C>
auto* flag_slot(C& c, ConfigField f) noexcept {
    switch (f) {
        case F::insecure_plaintext:
            return &c.node.insecure_plaintext;
        case F::tcp_fallback_ping:
            return &c.core.tcp_fallback_ping;
        case F::local_health:
            return &c.core.local_health;
        case F::nacks:
            return &c.core.nacks;
        case F::dynamic_suspicion:
            return &c.core.dynamic_suspicion;
        default:
            return &c.core.buddy_system;
    }
}

constexpr std::string_view kKeysField = "keys";

// Reports a refused value; whatever Python error led to it is dropped.
bool refuse(std::string_view field, FieldKind kind) {
    PyErr_Clear();
    set_config_error(field, net::refusal_reason(kind));
    return false;
}

bool is_bool(PyObject* v) noexcept { return Py_TYPE(v) == &PyBool_Type; }

// An integer 0..max through __index__; bool is refused by the caller.
std::optional<std::uint64_t> unsigned_int(PyObject* v, std::uint64_t max) {
    Ref index(PyNumber_Index(v));
    if (!index) return std::nullopt;
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    if (n > max) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// A field's name as text, for messages: keyword names that are not UTF-8
// (lone surrogates) are shown with backslash escapes.
std::string name_text(PyObject* name) {
    if (auto t = str_text(name)) return *t;
    Ref escaped(PyUnicode_Check(name) ? PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace") : nullptr);
    if (!escaped) {
        PyErr_Clear();
        return "?";
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(escaped.get(), &data, &len) != 0) {
        PyErr_Clear();
        return "?";
    }
    return std::string(data, static_cast<std::size_t>(len));
}

// Items of an iterable that is not a str (nor bytes, for keys), each
// converted by `item`. None with the field's ConfigError for a bad value;
// an exception raised by the iteration itself passes through unchanged.
template <class T, class Item>
std::optional<std::vector<T>> iterate_items(PyObject* value, std::string_view field, FieldKind kind, Item&& item,
                                            bool* raised) {
    *raised = false;
    Ref iter(PyObject_GetIter(value));
    if (!iter) {
        refuse(field, kind);
        return std::nullopt;
    }
    std::vector<T> out;
    for (;;) {
        Ref next(PyIter_Next(iter.get()));
        if (!next) break;
        std::optional<T> converted = item(next.get());
        if (!converted) {
            refuse(field, kind);
            return std::nullopt;
        }
        out.push_back(std::move(*converted));
    }
    if (PyErr_Occurred()) {
        *raised = true;
        return std::nullopt;
    }
    return out;
}

bool set_keys(net::Config& c, PyObject* v) {
    if (v == Py_None) {
        c.keys = net::KeyList{};
        return true;
    }
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return refuse(kKeysField, FieldKind::Keys);
    bool raised = false;
    auto keys = iterate_items<proto::Key>(v, kKeysField, FieldKind::Keys, extract_key, &raised);
    if (!keys) return false;
    c.keys = net::KeyList(std::move(*keys));
    return true;
}

bool set_field(net::Config& c, ConfigField f, PyObject* v) {
    const FieldKind kind = net::field_kind(f);
    const std::string_view field = net::field_name(f);
    switch (kind) {
        case FieldKind::Name: {
            if (v == Py_None) {
                c.node.name = net::default_node_name();
                return true;
            }
            auto t = str_text(v);
            if (!t) return refuse(field, kind);
            c.node.name = std::move(*t);
            return true;
        }
        case FieldKind::Text: {
            auto t = str_text(v);
            if (!t) return refuse(field, kind);
            c.core.cluster = std::move(*t);
            return true;
        }
        case FieldKind::Address: {
            auto a = parse_socket_addr(v);
            if (!a) return refuse(field, kind);
            c.node.bind = *a;
            return true;
        }
        case FieldKind::OptionalAddress: {
            if (v == Py_None) {
                c.node.advertise.reset();
                return true;
            }
            auto a = parse_socket_addr(v);
            if (!a) return refuse(field, kind);
            c.node.advertise = *a;
            return true;
        }
        case FieldKind::Seeds: {
            if (v == Py_None) {
                c.node.seeds.clear();
                return true;
            }
            if (PyUnicode_Check(v)) return refuse(field, kind);
            bool raised = false;
            auto seeds = iterate_items<net::Seed>(
                v, field, kind,
                [](PyObject* item) -> std::optional<net::Seed> {
                    auto t = str_text(item);
                    if (!t) return std::nullopt;
                    return net::parse_seed(*t);
                },
                &raised);
            if (!seeds) return false;
            c.node.seeds = std::move(*seeds);
            return true;
        }
        case FieldKind::Mapping: {
            if (v == Py_None) {
                c.node.meta.clear();
                return true;
            }
            auto pairs = extract_str_mapping(v);
            if (!pairs) return refuse(field, kind);
            c.node.meta = std::move(*pairs);
            return true;
        }
        case FieldKind::Flag:
            if (!is_bool(v)) return refuse(field, kind);
            *flag_slot(c, f) = v == Py_True;
            return true;
        case FieldKind::Count: {
            if (is_bool(v)) return refuse(field, kind);
            auto n = unsigned_int(v, std::numeric_limits<std::uint64_t>::max());
            if (!n) return refuse(field, kind);
            *count_slot(c, f) = *n;
            return true;
        }
        case FieldKind::SmallCount: {
            if (is_bool(v)) return refuse(field, kind);
            auto n = unsigned_int(v, std::numeric_limits<std::uint32_t>::max());
            if (!n) return refuse(field, kind);
            *small_count_slot(c, f) = static_cast<std::uint32_t>(*n);
            return true;
        }
        case FieldKind::OptionalCount: {
            if (v == Py_None) {
                c.node.max_inbound_bytes_per_ip.reset();
                return true;
            }
            if (is_bool(v)) return refuse(field, kind);
            auto n = unsigned_int(v, std::numeric_limits<std::uint64_t>::max());
            if (!n) return refuse(field, kind);
            c.node.max_inbound_bytes_per_ip = *n;
            return true;
        }
        case FieldKind::Duration: {
            auto d = extract_seconds(v);
            if (!d) return refuse(field, kind);
            *duration_slot(c, f) = *d;
            return true;
        }
        case FieldKind::Keys:
        case FieldKind::Derived:
            break;
    }
    return false;
}

Ref text(std::string_view s) { return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

Ref address_text(const proto::SocketAddress& a) { return text(a.to_string()); }

std::string seed_text(const net::Seed& seed) {
    if (const auto* addr = std::get_if<proto::SocketAddress>(&seed)) return addr->to_string();
    const auto& host = std::get<net::HostSeed>(seed);
    return host.host + ":" + std::to_string(host.port);
}

Ref text_list(const std::vector<std::string>& items) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref t = text(items[i]);
        if (!t) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

Ref seconds(core::Duration d) {
    return Ref(PyFloat_FromDouble(static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9));
}

Ref flag(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace

bool set_fields(net::Config& record, PyObject* kwargs) {
    if (!kwargs) return true;
    // A snapshot of the pairs: the conversions call back into Python.
    Ref items(PyDict_Items(kwargs));
    if (!items) return false;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (!key || !value) return false;
        auto name = str_text(key);
        if (name && *name == kKeysField) {
            if (!set_keys(record, value)) return false;
            continue;
        }
        const auto field = name ? net::config_field(*name) : std::nullopt;
        if (!field || *field == ConfigField::key_ids) {
            const std::string message = "unknown config field " + quoted(name ? *name : name_text(key));
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return false;
        }
        if (!set_field(record, *field, value)) return false;
    }
    return true;
}

bool apply_fields(net::Config& record, PyObject* kwargs) {
    if (!set_fields(record, kwargs)) return false;
    auto checked = net::validate_config(record, false);
    if (!checked) {
        set_config_error(checked.error().field, checked.error().reason);
        return false;
    }
    return true;
}

Ref field_value(const net::Config& c, ConfigField f) {
    switch (net::field_kind(f)) {
        case FieldKind::Name:
            return text(c.node.name);
        case FieldKind::Text:
            return text(c.core.cluster);
        case FieldKind::Address:
            return address_text(c.node.bind);
        case FieldKind::OptionalAddress:
            if (!c.node.advertise) return Ref::borrow(Py_None);
            return address_text(*c.node.advertise);
        case FieldKind::Seeds: {
            std::vector<std::string> texts;
            texts.reserve(c.node.seeds.size());
            for (const auto& s : c.node.seeds) texts.push_back(seed_text(s));
            return text_list(texts);
        }
        case FieldKind::Mapping: {
            Ref dict(PyDict_New());
            if (!dict) return {};
            for (const auto& [k, v] : c.node.meta) {
                Ref key = text(k);
                Ref value = text(v);
                if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
            }
            return dict;
        }
        case FieldKind::Derived:
            return text_list(c.keys.id_texts());
        case FieldKind::Flag:
            return flag(*flag_slot(c, f));
        case FieldKind::Count:
            return Ref(PyLong_FromUnsignedLongLong(*count_slot(c, f)));
        case FieldKind::SmallCount:
            return Ref(PyLong_FromUnsignedLong(*small_count_slot(c, f)));
        case FieldKind::OptionalCount:
            if (!c.node.max_inbound_bytes_per_ip) return Ref::borrow(Py_None);
            return Ref(PyLong_FromUnsignedLongLong(*c.node.max_inbound_bytes_per_ip));
        case FieldKind::Duration:
            return seconds(*duration_slot(c, f));
        case FieldKind::Keys:
            break;
    }
    PyErr_SetString(PyExc_AttributeError, "keys are never readable from a config; read key_ids instead");
    return {};
}

}  // namespace corvane::py
